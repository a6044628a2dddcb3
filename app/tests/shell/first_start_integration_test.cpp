// The real program serves its page while metrics.db and bans.db are still being opened: a call that arrives
// meanwhile waits for them and then answers, and a database the start must refuse still ends it as before.

#include "shell/headless_program.h"

#include <chrono>
#include <cstdio>
#include <fcntl.h>
#include <filesystem>
#include <gtest/gtest.h>
#include <optional>
#include <regex>
#include <string>
#include <sys/stat.h>
#include <unistd.h>
#include <vector>
#include <sqlite3.h>
#include <ward/testing/temp_dir.h>

// NB: named, and plain SQLite rather than ward-core's headers: this file shares a unity unit with tests that include
// X11, whose macros clash with ward-core's names.
namespace first_start_test {

namespace fs = std::filesystem;
using namespace std::chrono_literals;

using headless_program::Exchange;
using headless_program::Headless;

fs::path private_data_folder(fs::path const& home)
{
    auto data = home / "com.hostwarden.app";
    fs::create_directories(data);
    ::chmod(data.c_str(), 0700);
    return data;
}

// A database of the test's own, closed when it goes.
class Database {
public:
    explicit Database(fs::path const& path) { ::sqlite3_open(path.c_str(), &m_db); }
    ~Database() { ::sqlite3_close(m_db); }
    bool run(char const* sql) { return ::sqlite3_exec(m_db, sql, nullptr, nullptr, nullptr) == SQLITE_OK; }

private:
    sqlite3* m_db { nullptr };
};

// The hold a development build offers its tests: the program opens its databases only once a byte arrives on
// this FIFO. The test keeps it open for reading and writing, so neither side's open waits for the other.
class StoreOpenHold {
public:
    explicit StoreOpenHold(fs::path path)
        : m_path(std::move(path))
    {
        if (::mkfifo(m_path.c_str(), 0600) == 0)
            m_fd = ::open(m_path.c_str(), O_RDWR | O_CLOEXEC);
    }
    ~StoreOpenHold() { release(); }
    bool held() const { return m_fd >= 0; }
    std::string env() const { return "HOSTWARDEN_TEST_HOLD_STORES=" + m_path.string(); }
    void release()
    {
        if (m_fd < 0)
            return;
        [[maybe_unused]] auto written = ::write(m_fd, "x", 1);
        ::close(m_fd);
        m_fd = -1;
    }

private:
    fs::path m_path;
    int m_fd { -1 };
};

// The databases' opening is held, so the address is printed and the session traded while they are not open; a
// call sent then gets no answer while they stay unopened, and is answered once they open.
TEST(HeadlessStart, a_call_sent_while_the_databases_open_waits_for_them_and_then_answers)
{
    ward::testing::TempDir home { "hw-first-start" };
    private_data_folder(home.path);
    StoreOpenHold hold { home.path / "hold-stores" };
    ASSERT_TRUE(hold.held());

    Headless program { home.path, { hold.env() } };
    auto address = program.address();
    ASSERT_TRUE(address) << "no address while the databases' opening was held; standard error: " << program.errors();
    auto const [port, key] = *address;
    Exchange session { port, "/ipc/session", { "X-Hostwarden-Key: " + key }, "" };
    ASSERT_TRUE(session.sent());
    std::smatch token;
    auto const traded = session.answer();
    ASSERT_TRUE(std::regex_search(traded, token, std::regex { R"re("token"\s*:\s*"([^"]+)")re" })) << traded;

    Exchange call { port, "/ipc/metrics_query_range", { "X-Hostwarden-Token: " + token[1].str() },
                    R"({"id":"0190a6e2-7c3d-7b1e-8f00-0000000ea101","fromMs":0,"maxPoints":10})" };
    ASSERT_TRUE(call.sent());
#ifndef NDEBUG
    // Only a development build honours the hold; there nothing may have answered yet.
    EXPECT_FALSE(call.answered_yet());
#endif
    hold.release();

    auto const answered = call.answer();
    EXPECT_TRUE(answered.starts_with("HTTP/1.1 200")) << answered;
    EXPECT_NE(answered.find("\r\nX-Hostwarden-Outcome: ok\r\n"), std::string::npos) << answered;
    EXPECT_TRUE(answered.ends_with("\r\n\r\n[]")) << answered;
    EXPECT_EQ(program.stop(), 0) << program.errors();
}

// The page calls the moment the address appears. Start after start, that first call is answered from the state the
// setup managed, never with "state not managed": the address is printed only once the calls wait behind the setup.
TEST(HeadlessStart, the_first_call_sent_the_moment_the_address_appears_is_answered_from_the_managed_state)
{
    constexpr int starts = 12;
    for (int start = 0; start < starts; ++start) {
        SCOPED_TRACE("start " + std::to_string(start));
        ward::testing::TempDir home { "hw-first-call" };
        private_data_folder(home.path);
        Headless program { home.path };
        auto const session = headless_program::open_session(program);
        ASSERT_TRUE(session) << "no session; standard error: " << program.errors();
        auto const& [port, token] = *session;
        Exchange call { port, "/ipc/appsettings_get", { "X-Hostwarden-Token: " + token }, "{}" };
        ASSERT_TRUE(call.sent());
        auto const answered = call.answer();
        EXPECT_TRUE(answered.starts_with("HTTP/1.1 200")) << answered;
        EXPECT_NE(answered.find("\r\nX-Hostwarden-Outcome: ok\r\n"), std::string::npos) << answered;
        EXPECT_EQ(program.stop(), 0) << program.errors();
    }
}

// A metrics.db of a newer build is refused as it always was: the operator's text, the step's failure on standard
// error and status 1, and bans.db, which comes after it, left unmade.
TEST(HeadlessStart, a_metrics_db_of_a_newer_build_still_refuses_the_start_with_status_1)
{
    ward::testing::TempDir home { "hw-first-start" };
    auto const data = private_data_folder(home.path);
    ASSERT_TRUE(Database { data / "metrics.db" }.run("CREATE TABLE meta (key TEXT PRIMARY KEY, value TEXT NOT NULL);"
                                                     "INSERT INTO meta (key, value) VALUES ('schema_version', '99');"));

    Headless program { home.path };
    EXPECT_EQ(program.wait_for_end(), 1) << program.errors();
    auto const cause = std::string { "database error: metrics db schema_version 99 is newer than this build supports (expected 1)" };
    EXPECT_NE(program.errors().find("Hostwarden could not start: the metrics database (metrics.db) could not be opened\n\n" + cause + "\n\n"
                                    + (data / "metrics.db").string() + " was created by a newer version of Hostwarden"),
              std::string::npos)
        << program.errors();
    EXPECT_TRUE(program.errors().ends_with("hostwarden: setup failed: " + cause + "\n")) << program.errors();
    EXPECT_FALSE(fs::exists(data / "bans.db"));
}

// An app.json nested far deeper than any settings file is refused before it is read, where copying its unknown keys
// would have recursed once per level: the step's text on standard error and status 1, not a crash.
TEST(HeadlessStart, an_app_json_nested_100000_levels_deep_ends_the_start_with_status_1_and_says_why)
{
    ward::testing::TempDir home { "hw-first-start" };
    auto const data = private_data_folder(home.path);
    {
        std::string nested = R"({"schema_version": 1, "unknown": )" + std::string(100000, '[') + std::string(100000, ']') + "}";
        std::FILE* file = std::fopen((data / "app.json").c_str(), "w");
        ASSERT_NE(file, nullptr);
        ASSERT_EQ(std::fwrite(nested.data(), 1, nested.size(), file), nested.size());
        ASSERT_EQ(std::fclose(file), 0);
    }

    Headless program { home.path };
    EXPECT_EQ(program.wait_for_end(), 1) << program.errors();
    auto const cause = "json error: " + (data / "app.json").string()
                     + " nests arrays and objects more than 128 levels deep; Hostwarden reads at most 128 levels.";
    EXPECT_NE(program.errors().find("Hostwarden could not start: the app settings file (app.json) could not be read\n\n" + cause + "\n\nMove or repair "
                                    + (data / "app.json").string()),
              std::string::npos)
        << program.errors();
    EXPECT_TRUE(program.errors().ends_with("hostwarden: setup failed: " + cause + "\n")) << program.errors();
}

} // namespace first_start_test
