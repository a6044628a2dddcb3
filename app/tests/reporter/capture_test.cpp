#include <algorithm>
#include <boost/asio/co_spawn.hpp>
#include <boost/asio/io_context.hpp>
#include <boost/asio/use_awaitable.hpp>
#include <csignal>
#include <fcntl.h>
#include <fstream>
#include <gtest/gtest.h>
#include "report_files.h"
#include <hostwarden/reporter/crash_report.h>
#include <hostwarden/reporter/known_secrets.h>
#include <hostwarden/reporter/pending_reports.h>
#include <hostwarden/reporter/player_names.h>
#include <hostwarden/reporter/redaction.h>
#include <hostwarden/reporter/reporter.h>
#include <stdexcept>
#include <sys/stat.h>
#include <sys/wait.h>
#include <thread>
#include <unistd.h>
#include <ward/rt/panic.h>
#include <ward/testing/temp_dir.h>

// NB: the sanitizer's own handlers would end the signal child before the reporter's handler is reached.
extern "C" char const* __asan_default_options()
{
    return "handle_segv=0:handle_abort=0";
}

namespace hostwarden::reporter {
namespace {

namespace asio = boost::asio;
namespace fs = std::filesystem;
using test_files::read_text;
using test_files::set_mtime;
using test_files::write_text;

constexpr std::size_t window = 65536;

// A log over 64 KiB whose last 64 KiB begin inside a password line, and whose end names a player, a webhook and
// a /home path.
std::string log_fixture()
{
    std::string const secret_line = "INFO config AdminPassword=hunter2\n";
    std::string const tail_lines = "INFO player Zed joined \xC3\xA9t\xC3\xA9\nINFO posting https://hooks.example/abc\n"
                                   "INFO reading /home/carol/saves\n";
    std::string log;
    while (log.size() < 4096)
        log += "INFO filler line of the earlier part of the log\n";
    auto const cut_in_secret = log.size() + secret_line.find("ssword");
    log += secret_line;
    // Pad so that length − 64 KiB lands on `cut_in_secret`.
    auto const padding = window - (log.size() - cut_in_secret) - tail_lines.size();
    std::string filler;
    while (filler.size() + 32 < padding)
        filler += "INFO padding of the recent log.\n";
    filler += std::string(padding - filler.size() - 1, 'p') + "\n";
    log += filler + tail_lines;
    return log;
}

enum class Trigger { Panic, DetachedTaskThrows, NonExceptionThrow, Segfault, PanicNamingSecrets };
enum class Switch { On, Off };

asio::awaitable<void> failing_task()
{
    throw std::runtime_error("boom from a task with AdminPassword=hunter2");
    co_return;
}

// The secrets the running program holds, as the set-up and the bridge hand them to the reporter, and the texts
// that carry them without their keys: raw, JSON-escaped and percent-encoded.
constexpr std::string_view admin_password = "Xq7-pa;ss w0rd";
constexpr std::string_view session_token = "9f1c2b3a4d5e6f708192a3b4c5d6e7f8091a2b3c4d5e6f708192a3b4c5d6e7f8";
constexpr std::string_view webhook_token = "wHk-T0ken_abcdef";
std::string const webhook = "https://discord.com/api/webhooks/4242/" + std::string { webhook_token };

std::string secret_message()
{
    return "rest call failed with " + std::string { admin_password } + R"( body {"hook":"https:\/\/discord.com\/api\/webhooks\/4242\/)"
         + std::string { webhook_token } + R"("} then ?u=https%3A%2F%2Fdiscord.com%2Fapi%2Fwebhooks%2F4242%2F)" + std::string { webhook_token }
         + " pw=Xq7-pa%3Bss%20w0rd token " + std::string { session_token } + " alone " + std::string { webhook_token };
}

[[noreturn]] void run_child(fs::path const& data, Trigger trigger, Switch enabled)
{
    int const err = ::open((data / "stderr.txt").c_str(), O_WRONLY | O_CREAT | O_TRUNC, 0600);
    ::dup2(err, STDERR_FILENO);
    if (trigger == Trigger::Segfault)
        ::setenv("ASAN_OPTIONS", "handle_segv=0:handle_abort=0", 1);
    init_crash_reporter(data);
    if (trigger == Trigger::PanicNamingSecrets) {
        std::vector<std::string> const passwords { std::string { admin_password }, "abc" };
        replace_instance_secrets(passwords);
        remember_session_secret(session_token);
    }
    std::vector<std::string> const players { "Zed" };
    remember_player_names(players);
    replace_configured_webhooks({ "https://hooks.example/abc" });
    set_crash_reports_enabled(enabled == Switch::On);
    switch (trigger) {
    case Trigger::Panic:
        ward::rt::panic("invariant broken for Zed");
    case Trigger::DetachedTaskThrows: {
        asio::io_context runtime;
        asio::co_spawn(runtime, failing_task(), [](std::exception_ptr failure) {
            if (failure)
                std::rethrow_exception(failure);
        });
        std::thread worker { [&runtime] { runtime.run(); } };
        worker.join();
        break;
    }
    case Trigger::NonExceptionThrow: {
        std::thread worker { [] { throw 42; } };
        worker.join();
        break;
    }
    case Trigger::Segfault:
        ::raise(SIGSEGV);
        break;
    case Trigger::PanicNamingSecrets:
        ward::rt::panic(secret_message());
    }
    ::_exit(99);
}

struct Outcome {
    int signal { 0 };
    std::string diagnostic;
    std::vector<fs::path> pending;
};

class Capture : public ::testing::Test {
protected:
    ward::testing::TempDir data;
    std::vector<fs::path> old_reports;

    void SetUp() override
    {
        fs::create_directories(data.path / "logs");
        std::ofstream { data.path / "logs" / "hostwarden.log", std::ios::binary } << log_fixture();
        fs::create_directories(data.path / "reporter");
        for (int i = 1; i <= 4; ++i) {
            auto const path = data.path / "reporter" / ("pending-old-" + std::to_string(i) + ".json");
            std::ofstream { path } << "{}";
            set_mtime(path, i * 100);
            old_reports.push_back(path);
        }
    }

    Outcome crash(Trigger trigger, Switch enabled)
    {
        pid_t const child = ::fork();
        if (child == 0)
            run_child(data.path, trigger, enabled);
        int status = 0;
        ::waitpid(child, &status, 0);
        Outcome outcome;
        outcome.signal = WIFSIGNALED(status) ? WTERMSIG(status) : 0;
        outcome.diagnostic = read_text(data.path / "stderr.txt");
        outcome.pending = list_pending_reports(data.path / "reporter", pending_suffix);
        return outcome;
    }

    std::optional<fs::path> new_report(Outcome const& outcome) const
    {
        for (auto const& path : outcome.pending)
            if (std::ranges::find(old_reports, path) == old_reports.end())
                return path;
        return std::nullopt;
    }
};

TEST_F(Capture, each_crash_leaves_one_redacted_report_beside_the_two_newest)
{
    struct Case {
        Trigger trigger;
        int signal;
        char const* diagnostic;
        std::string message_start;
        std::string message_end;
        bool with_tail;
    } const cases[] {
        { Trigger::Panic, SIGABRT, "panic: invariant broken for Zed\n  at ", "invariant broken for <player>\n  at ", "capture_test.cpp", true },
        { Trigger::DetachedTaskThrows, SIGABRT, "terminate called after throwing an instance of 'std::runtime_error'",
          "boom from a task with AdminPassword=<secret>\n  at unknown:0:0", "", true },
        { Trigger::NonExceptionThrow, SIGABRT, "terminate called after throwing an instance of 'int'",
          "panic with a non-string payload\n  at unknown:0:0", "", true },
        { Trigger::Segfault, SIGSEGV, "fatal signal SIGSEGV", "fatal signal SIGSEGV\n  at unknown:0:0", "", false },
    };
    for (auto const& c : cases) {
        old_reports.clear();
        fs::remove_all(data.path / "reporter");
        SetUp();
        auto const outcome = crash(c.trigger, Switch::On);
        auto const what = c.diagnostic;
        EXPECT_EQ(outcome.signal, c.signal) << what;
        EXPECT_NE(outcome.diagnostic.find(c.diagnostic), std::string::npos) << what << ": " << outcome.diagnostic;
        ASSERT_EQ(outcome.pending.size(), 3u) << what;
        EXPECT_EQ(outcome.pending[0], old_reports[2]) << what;
        EXPECT_EQ(outcome.pending[1], old_reports[3]) << what;
        auto const path = new_report(outcome);
        ASSERT_TRUE(path) << what;
        EXPECT_EQ(fs::status(*path).permissions() & fs::perms::all, fs::perms::owner_read | fs::perms::owner_write) << what << ": the operator's alone";
        auto const bytes = read_text(*path);
        auto report = read_crash_report(bytes);
        ASSERT_TRUE(report) << what << ": " << report.error().message;
        EXPECT_EQ(render_crash_report(*report), bytes) << what << ": compact, in wire order";
        EXPECT_TRUE(report->message.starts_with(c.message_start)) << what << ": " << report->message;
        if (!c.message_end.empty()) {
            auto const location = report->message.substr(report->message.rfind("  at ") + 5);
            EXPECT_NE(location.find(c.message_end), std::string::npos) << location;
            EXPECT_EQ(std::ranges::count(location, ':'), 2) << "file:line:column, " << location;
        }
        EXPECT_EQ(report->os_version, "unknown") << what;
        EXPECT_EQ(report->install_id, read_text(data.path / "reporter" / "install_id")) << what;
        EXPECT_EQ(report->log_tail.has_value(), c.with_tail) << what;
        if (report->log_tail) {
            EXPECT_TRUE(report->log_tail->starts_with("INFO padding")) << "the tail starts on a whole line";
            EXPECT_NE(report->log_tail->find("<player> joined \xC3\xA9t\xC3\xA9"), std::string::npos);
            EXPECT_NE(report->log_tail->find("/home/<redacted-user>/saves"), std::string::npos);
        }
        for (auto const* secret : { "hunter2", "Zed", "hooks.example/abc", "carol" })
            EXPECT_EQ(bytes.find(secret), std::string::npos) << what << " leaks " << secret;
        for (auto const& entry : fs::directory_iterator { data.path / "reporter" })
            EXPECT_NE(entry.path().extension(), ".part") << what;
    }
}

// The values the program knows are hidden wherever they stand in the message and the log's tail, however they
// are written: the instances' admin passwords, the bridge's tokens, and the webhook of app.json and its token.
TEST_F(Capture, the_secrets_the_program_holds_leave_no_byte_in_the_report)
{
    write_text(data.path / "app.json", R"({"schema_version": 1, "discord_webhook_url": ")" + webhook + R"("})");
    std::ofstream { data.path / "logs" / "hostwarden.log", std::ios::binary | std::ios::app } << secret_message() << "\n";
    auto const outcome = crash(Trigger::PanicNamingSecrets, Switch::On);
    auto const path = new_report(outcome);
    ASSERT_TRUE(path) << outcome.diagnostic;
    auto report = read_crash_report(read_text(*path));
    ASSERT_TRUE(report) << report.error().message;
    EXPECT_TRUE(report->message.starts_with("rest call failed with <secret> body {\"hook\":\"<webhook>\"} then ?u=<webhook> pw=<secret>"))
        << report->message;
    ASSERT_TRUE(report->log_tail);
    for (auto const& text : { report->message, *report->log_tail }) {
        for (std::string_view secret : { admin_password, session_token, webhook_token })
            for (auto const& piece : { secret.substr(0, 4), secret.substr(secret.size() - 4) })
                EXPECT_EQ(text.find(piece), std::string::npos) << "a piece of " << secret << " is left: " << text.substr(text.size() - std::min<std::size_t>(text.size(), 400));
        EXPECT_EQ(text.find("s w0rd"), std::string::npos);
    }
}

TEST_F(Capture, with_the_switch_off_nothing_is_written)
{
    auto const outcome = crash(Trigger::Panic, Switch::Off);
    EXPECT_EQ(outcome.signal, SIGABRT);
    EXPECT_NE(outcome.diagnostic.find("panic: invariant broken"), std::string::npos) << "the previous hook still ran";
    EXPECT_EQ(outcome.pending, old_reports);
}

} // namespace
} // namespace hostwarden::reporter
