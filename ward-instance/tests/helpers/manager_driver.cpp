// Stands for a run of Hostwarden that is killed while it shuts down: loads the instances of a data folder (their
// profiles and installs prepared by the test), starts every one, prints "running" once all are Running, then on a
// line from standard input prints "shutting down" and runs the shutdown of every instance, and prints "shut down"
// when it ends. Usage: ward-manager-driver <data root> <shutdown wait in seconds>.

#include "manager/real_services.h"

#include <boost/asio/co_spawn.hpp>
#include <boost/asio/use_future.hpp>
#include <chrono>
#include <cstdio>
#include <iostream>
#include <string>
#include <thread>
#include <ward/instance/manager/load.h>
#include <ward/instance/manager/routing.h>
#include <ward/instance/manager/shutdown.h>
#include <ward/rt/runtime.h>

namespace {

using namespace std::chrono_literals;
namespace instance = ward::instance;
namespace core = ward::core;

/// Every prepared install holds build 100; nothing is ever downloaded.
class PreparedSteam final : public core::SteamOps {
public:
    boost::asio::awaitable<core::CoreErrorOr<void>> ensure_steamcmd() override { co_return core::CoreErrorOr<void> {}; }
    boost::asio::awaitable<core::CoreErrorOr<std::uint64_t>> install_or_update(
        std::filesystem::path, std::optional<std::uint64_t>, bool, core::ProgressCallback) override
    {
        co_return std::uint64_t { 100 };
    }
    core::CoreErrorOr<std::optional<std::uint64_t>> installed_buildid(std::filesystem::path const&) override { return std::uint64_t { 100 }; }
    boost::asio::awaitable<core::CoreErrorOr<std::uint64_t>> remote_buildid() override { co_return std::uint64_t { 100 }; }
};

template<typename T>
T run_on(ward::rt::Runtime& runtime, boost::asio::awaitable<T> work)
{
    return boost::asio::co_spawn(runtime.executor(), std::move(work), boost::asio::use_future).get();
}

bool all_running(instance::InstanceManager& manager)
{
    for (auto const& [spec, state] : manager.list_instances())
        if (!state.is<instance::state::Running>())
            return false;
    return true;
}

} // namespace

int main(int argc, char** argv)
{
    if (argc != 3) {
        std::fprintf(stderr, "usage: %s <data root> <shutdown wait in seconds>\n", argv[0]);
        return 2;
    }
    ward::rt::Runtime runtime { 2 };
    auto backend = instance::testing::real_backend(runtime.executor());
    auto policy = instance::testing::end_to_end_policy();
    policy.shutdown_wait_secs = static_cast<std::uint32_t>(std::stoul(argv[2]));
    policy.exit_timeout = std::chrono::seconds(policy.shutdown_wait_secs) + 60s;
    auto manager = std::make_shared<instance::InstanceManager>(
        runtime.executor(), instance::testing::real_services(argv[1], policy, std::make_shared<PreparedSteam>(), *backend));

    auto loaded = run_on(runtime, instance::load_instances(manager));
    if (!loaded) {
        std::fprintf(stderr, "load failed: %s\n", loaded.error().text().c_str());
        return 1;
    }
    for (auto const& [spec, state] : manager->list_instances()) {
        auto started = run_on(runtime, instance::command_instance(manager, spec.id, instance::command::Start {}));
        if (!started) {
            std::fprintf(stderr, "%s did not start: %s\n", spec.slug.c_str(), started.error().text().c_str());
            return 1;
        }
    }
    // The test bounds the whole wait with its own budget; this loop only looks.
    while (!all_running(*manager)) {
        for (auto const& [spec, state] : manager->list_instances()) {
            if (state.is<instance::state::Broken>() || state.is<instance::state::CrashLoop>()) {
                std::fprintf(stderr, "%s: %s\n", spec.slug.c_str(), state.text().c_str());
                return 1;
            }
        }
        std::this_thread::sleep_for(5ms);
    }
    std::cout << "running" << std::endl;

    std::string line;
    std::getline(std::cin, line);
    std::cout << "shutting down" << std::endl;
    auto report = run_on(runtime, instance::shutdown_all(manager, 600s));
    std::cout << "shut down " << report.rows.size() << std::endl;
    manager->tasks().cancel();
    // Cancelled tasks end at once; only a fault waits this out, and the exit code then says so.
    if (!manager->tasks().wait_idle(60s)) {
        std::fprintf(stderr, "the manager's tasks did not end within 60 s of their cancellation\n");
        return 1;
    }
    return 0;
}
