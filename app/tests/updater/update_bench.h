#pragma once

// The self-update over the exit bench's state map: the fake release host serving a release that
// tools/release/make-test-release built and signed with a key made for the test, a temporary folder standing for
// the program folder (holding an "old build"), a temporary folder of its own for the staging files, the real
// dispatcher, and a process exit that is only recorded.

#include "../exit/exit_bench.h"
#include "../release_trust/support/release_host.h"

#include <future>
#include <hostwarden/commands/command_list.h>
#include <hostwarden/commands/dispatcher.h>
#include <hostwarden/updater/install_state.h>
#include <hostwarden/updater/updater_context.h>
#include <regex>

namespace hostwarden::updater::testing {

using namespace std::chrono_literals;

inline std::string read_text(std::filesystem::path const& path) { return ward::testing::slurp(path); }

struct UpdateBench : exit::testing::ExitBench {
    release_trust::testing::ReleaseHost host;
    ward::testing::MinisignKeys keys;
    ward::testing::TempDir folders { "update-bench" };
    std::shared_ptr<UpdaterContext> updater = std::make_shared<UpdaterContext>();
    std::string pin;
    std::atomic<int> exits_taken { 0 };
    commands::Dispatcher dispatcher { commands::command_list(), runtime.executor(), state };

    explicit UpdateBench(std::vector<std::string> faults = {}, exit::testing::WithState with_state = exit::testing::WithState::Yes)
        : ExitBench(with_state)
        , host(std::move(faults))
    {
        std::filesystem::create_directories(program_folder());
        ward::testing::spill(program_folder() / "hostwarden", "the old build");
        ward::testing::spill(program_folder() / ".hostwarden-program", "");
        std::filesystem::create_directories(temp_folder());
        ward::testing::spill(folders / "key.pub", keys.public_key_file());
        updater->updater = { release_trust::testing::test_origin, keys.public_key() };
        updater->running_version = "1.0.0";
        updater->policy.program_folder = program_folder();
        updater->policy.temp_folder = temp_folder();
        updater->policy.arguments = { "--minimized", "a folder/with space" };
        updater->policy.cancel_poll = 10ms;
        // A few MiB over loopback TLS, but on a loaded machine the transfer and its checks have taken over 5 s: only
        // a stalled transfer crosses this. A test of the timeout sets its own.
        updater->policy.download_timeout = 60s;
        updater->policy.exit_process = [this] { ++exits_taken; };
        updater->policy.exchange = exchange_folders;
        state->manage(updater);
        install_running().store(false);
        cancel_requested().store(false);
        clear_last_install_state();
    }
    ~UpdateBench() { dispatcher.stop(ward::testing::eventually_budget); }

    std::filesystem::path program_folder() const { return folders / "program"; }
    std::filesystem::path temp_folder() const { return folders / "tmp"; }
    std::filesystem::path stub_log() const { return folders / "stub.log"; }

    /// Builds and publishes a release; the pins are set to its key.
    void publish(std::string const& version = "2.0.0", std::vector<std::string> const& extra = {})
    {
        std::string command = std::string("'") + WARD_MAKE_TEST_RELEASE + "' --out '" + host.root().string() + "' --version " + version
            + " --secret-key '" + keys.secret_key_path() + "' --public-key '" + (folders / "key.pub").string() + "' --stub-log '"
            + stub_log().string() + "' --stub-wait 0";
        for (auto const& option : extra)
            command += " " + option;
        auto output = folders / "pin";
        if (std::system((command + " > '" + output.string() + "'").c_str()) != 0)
            throw std::runtime_error("make-test-release failed");
        pin = read_text(output);
        while (!pin.empty() && pin.back() == '\n')
            pin.pop_back();
        updater->policy.publisher_pins = pin;
    }
    std::string archive_path(std::string const& version = "2.0.0") const { return "/files/hostwarden-" + version + "-x86_64-linux.tar.gz"; }

    commands::Answer call(std::string const& name)
    {
        auto answered = std::make_shared<std::promise<commands::Answer>>();
        auto future = answered->get_future();
        commands::Call call;
        call.command = name;
        call.args = nlohmann::json::object();
        call.respond = commands::Responder { name, [answered](commands::Answer answer) { answered->set_value(std::move(answer)); } };
        EXPECT_TRUE(dispatcher.invoke(call)) << name << " is served";
        // An install answers after its download (a 60 s budget of its own), checks and unpacking: only a fault
        // takes this long, and a missing answer fails the test instead of blocking it.
        if (future.wait_for(180s) != std::future_status::ready) {
            ADD_FAILURE() << name << " was not answered within 180 s";
            return { false, "\"no answer\"" };
        }
        return future.get();
    }
    /// The answer's text: a failure's string, or the result's JSON.
    static std::string text(commands::Answer const& answer)
    {
        auto json = nlohmann::json::parse(answer.json);
        return !answer.ok && json.is_string() ? json.get<std::string>() : answer.json;
    }

    /// The phases of the install states the window was sent, in order.
    std::vector<std::string> phases() const
    {
        std::vector<std::string> out;
        for (auto const& [name, payload] : window->sent())
            if (name == "app-update-install-state")
                out.push_back(payload.at("phase").get<std::string>());
        return out;
    }
    std::vector<nlohmann::json> install_events() const
    {
        std::vector<nlohmann::json> out;
        for (auto const& [name, payload] : window->sent())
            if (name == "app-update-install-state")
                out.push_back(payload);
        return out;
    }
    std::vector<std::string> staging_files() const
    {
        std::vector<std::string> out;
        for (auto const& entry : std::filesystem::directory_iterator(temp_folder()))
            out.push_back(entry.path().filename().string());
        return out;
    }
    bool requested(std::string const& path) const
    {
        for (auto const& line : host.requests())
            if (line.find(path) != std::string::npos)
                return true;
        return false;
    }
};

} // namespace hostwarden::updater::testing
