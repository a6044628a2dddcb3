/*
 * Runs upload_pending_reports against a local TLS server and checks what becomes of each stored
 * report. A test points the reporter's endpoint at its server, writes files into the pending
 * folder, runs one upload pass, and then looks at the recorded requests, the files left and the
 * captured log. The endpoint is state shared beyond a single test, so the fixture saves it at
 * construction and puts it back in TearDown.
 */
#include <fstream>
#include <gtest/gtest.h>
#include "report_files.h"
#include <hostwarden/reporter/crash_report.h>
#include <hostwarden/reporter/pending_reports.h>
#include <hostwarden/reporter/upload.h>
#include <hostwarden/version.h>
#include <sys/stat.h>
#include <ward/rt/log.h>
#include <ward/testing/eventually.h>
#include <ward/testing/raw_http_server.h>
#include <ward/testing/temp_dir.h>
#include <ward/testing/tls_server.h>

namespace hostwarden::reporter {
namespace {

namespace fs = std::filesystem;
using test_files::read_text;
using test_files::set_mtime;
using test_files::write_text;
using namespace ward::testing;
using namespace std::chrono_literals;

constexpr char host[] = "crash.test";
std::string const receipt_id = "0190a6b2-7c3e-4d4f-8a1b-2c3d4e5f6a7b";

// The defaults give a report that may be sent. A row changes one argument to cross one limit, so a
// refusal has a single cause.
std::string valid_report(std::size_t message_bytes = 10, std::uint32_t schema = 1)
{
    CrashReport report;
    report.schema = schema;
    report.app_version = "0.1.0";
    report.message = std::string(message_bytes, 'm');
    report.reported_at = "2026-01-02T03:04:05Z";
    return render_crash_report(report);
}

// A receipt of exactly `size` bytes.
std::string receipt(std::size_t size)
{
    std::string body = "{\"id\":\"" + receipt_id + "\"";
    // The opening part takes 44 bytes: 7 before the id, 36 for the id and its closing quote. A
    // size of 60 thus gets 15 spaces and the brace. The size must be at least 45, because a
    // smaller one wraps the unsigned subtraction around.
    body += std::string(size - body.size() - 1, ' ');
    return body + "}";
}

class Upload : public ::testing::Test {
protected:
    // Members are built in the order written: the TLS context needs the certificates, and folder
    // needs data.
    TestCertificates certificates { host };
    TlsContext tls { certificates };
    CrashEndpoint saved = crash_endpoint();
    TempDir data;
    fs::path folder = data.path / "reporter";

    void SetUp() override { fs::create_directories(folder); }
    void TearDown() override { set_crash_endpoint(saved); }

    // The URL keeps the name crash.test, the one the certificates were made for, while connect_to
    // leads its port 443 to the given port on loopback. So the usual name check can hold without
    // any DNS entry, and the proxy is switched off so that the connection goes straight to the
    // test server.
    void point_at(std::uint16_t port)
    {
        CrashEndpoint endpoint;
        endpoint.url = std::string { "https://" } + host + "/api/v1/crash-reports";
        endpoint.ca_file = certificates.ca_file();
        endpoint.connect_to = { std::string { host } + ":443:127.0.0.1:" + std::to_string(port) };
        endpoint.use_proxy = false;
        endpoint.timeout = ward::testing::eventually_budget; // Every receiver here answers at once or refuses the connection.
        set_crash_endpoint(std::move(endpoint));
    }

    fs::path pending(std::string const& name, std::string const& bytes, std::int64_t seconds = 100)
    {
        auto const path = folder / ("pending-" + name + ".json");
        std::ofstream { path, std::ios::binary } << bytes;
        set_mtime(path, seconds);
        return path;
    }
};

// Where a report ends up after the pass: still under its own name, gone, or renamed with
// ".unsupported" appended.
enum class Left { Kept, Deleted, SetAside };

// The verdict falls in two stages. Before sending, bytes that are not JSON are deleted, and JSON
// that cannot be read as a report, has another schema or carries a message over 4096 bytes is set
// aside. After sending, only a 202 with a readable receipt of at most 4096 bytes deletes the file;
// a 422 sets it aside, and the other answers here keep it. A rendered report has twelve keys, so
// the row that cuts the closing brace and adds one makes the thirteenth.
TEST_F(Upload, each_answer_decides_what_becomes_of_the_file)
{
    struct Case {
        char const* what;
        std::string bytes;
        std::optional<Reply> reply; // None: nothing may be sent.
        Left left;
        char const* logged;
    } const cases[] {
        { "an empty file", "", std::nullopt, Left::Deleted, "discarded a pending crash report that is not a JSON document" },
        { "invalid UTF-8", "\"\xff\"", std::nullopt, Left::Deleted, "discarded a pending crash report that is not a JSON document" },
        { "not JSON", "{oops", std::nullopt, Left::Deleted, "discarded a pending crash report that is not a JSON document" },
        { "JSON that is no report", "42", std::nullopt, Left::SetAside, "kept a pending crash report this build cannot read" },
        { "a thirteenth key", valid_report().substr(0, valid_report().size() - 1) + ",\"extra\":1}", std::nullopt, Left::SetAside,
          "kept a pending crash report this build cannot read" },
        { "schema 2", valid_report(10, 2), std::nullopt, Left::SetAside, "kept a pending crash report this build cannot read" },
        { "a message of 4097 bytes", valid_report(4097), std::nullopt, Left::SetAside, "kept a pending crash report this build cannot read" },
        { "a message of 4096 bytes", valid_report(4096), http_reply(202, "Accepted", receipt(60)), Left::Deleted, "crash report sent" },
        { "a receipt of 4096 bytes", valid_report(), http_reply(202, "Accepted", receipt(4096)), Left::Deleted, "crash report sent" },
        { "a receipt of 4097 bytes", valid_report(), http_reply(202, "Accepted", receipt(4097)), Left::Kept,
          "a 202 without a readable receipt is not an acceptance; keeping the report" },
        { "an empty receipt", valid_report(), http_reply(202, "Accepted", ""), Left::Kept,
          "a 202 without a readable receipt is not an acceptance; keeping the report" },
        { "a receipt without id", valid_report(), http_reply(202, "Accepted", "{\"other\":1}"), Left::Kept,
          "a 202 without a readable receipt is not an acceptance; keeping the report" },
        { "a 200", valid_report(), http_reply(200, "OK", receipt(60)), Left::Kept, "crash report was not accepted; keeping it for the next launch" },
        { "a redirect", valid_report(), http_reply(302, "Found", "", "Location: https://crash.test/elsewhere\r\n"), Left::Kept,
          "crash report was not accepted; keeping it for the next launch" },
        { "a 422", valid_report(), http_reply(422, "Unprocessable Entity", ""), Left::SetAside,
          "crash report rejected as invalid (422); quarantined instead of retried forever" },
    };
    for (auto const& c : cases) {
        // The rows share one file name, so a file kept or set aside by an earlier row must be gone
        // before the next.
        fs::remove_all(folder);
        fs::create_directories(folder);
        // Rows that expect no request still get a working server, so a wrongly sent report is
        // recorded and fails the count below. The handler refers to this variable, which therefore
        // has to outlive the server.
        auto const reply = c.reply.value_or(http_reply(500, "Unexpected", ""));
        RawHttpServer server { [&reply](RecordedRequest const&, int) { return reply; }, tls.wrap() };
        point_at(server.port());
        auto const path = pending("a", c.bytes);
        ward::rt::log::Capture log;

        upload_pending_reports(folder, true);

        auto const requests = server.requests();
        // Stops the test on a wrong count, since the checks below index the first request.
        ASSERT_EQ(requests.size(), c.reply ? 1u : 0u) << c.what;
        if (c.reply) {
            EXPECT_EQ(requests[0].target(), "/api/v1/crash-reports") << c.what;
            EXPECT_EQ(requests[0].body, c.bytes) << c.what << ": the bytes as stored";
            EXPECT_TRUE(requests[0].has_header_line("content-type: application/json")) << requests[0].head;
            EXPECT_TRUE(requests[0].has_header_line(std::string { "user-agent: Hostwarden/" } + std::string { version_text })) << requests[0].head;
        }
        auto set_aside = path;
        // Appends to the file name itself, giving pending-a.json.unsupported; the / operator would
        // add a path component instead.
        set_aside += ".unsupported";
        EXPECT_EQ(fs::exists(path), c.left == Left::Kept) << c.what;
        EXPECT_EQ(fs::exists(set_aside), c.left == Left::SetAside) << c.what;
        EXPECT_TRUE(log.mentions(c.logged)) << c.what;
        // Reports deleted unsent have no receipt, so only accepted ones are checked for the
        // receipt's id in the last event.
        if (c.left == Left::Deleted && c.reply) {
            auto const events = log.events_for("hostwarden_lib::reporter");
            ASSERT_FALSE(events.empty());
            EXPECT_EQ(events.back().field("report_id"), receipt_id);
        }
    }
}

TEST_F(Upload, a_transport_failure_keeps_the_report)
{
    std::uint16_t closed_port = 0;
    {
        // Serves only to obtain a port number: once the server leaves this scope nothing listens
        // there, and the connection fails.
        RawHttpServer gone { [](RecordedRequest const&, int) { return http_reply(202, "Accepted", ""); } };
        closed_port = gone.port();
    }
    point_at(closed_port);
    auto const path = pending("a", valid_report());
    ward::rt::log::Capture log;
    upload_pending_reports(folder, true);
    EXPECT_TRUE(fs::exists(path));
    EXPECT_TRUE(log.mentions("crash report could not be sent; keeping it for the next launch"));
}

TEST_F(Upload, four_refusals_leave_the_three_newest_set_aside)
{
    RawHttpServer server { [](RecordedRequest const&, int) { return http_reply(422, "Unprocessable Entity", ""); }, tls.wrap() };
    point_at(server.port());
    // Ages run from 100 to 400 seconds, so file 1 is the oldest.
    for (int i = 1; i <= 4; ++i)
        pending(std::to_string(i), valid_report(), 100 * i);
    upload_pending_reports(folder, true);
    // All four were sent, so a refusal doesn't end the pass.
    EXPECT_EQ(server.requests().size(), 4u);
    EXPECT_TRUE(list_pending_reports(folder, pending_suffix).empty());
    auto const aside = list_pending_reports(folder, unsupported_suffix);
    ASSERT_EQ(aside.size(), 3u);
    // The list is oldest first, so file 2 in front means file 1 was the one dropped.
    EXPECT_EQ(aside.front().filename(), "pending-2.json.unsupported");
}

TEST_F(Upload, nothing_is_touched_when_off_or_without_a_folder)
{
    RawHttpServer server { [](RecordedRequest const&, int) { return http_reply(202, "Accepted", receipt(60)); }, tls.wrap() };
    point_at(server.port());
    // An enabled pass would delete this file as not JSON, so its survival shows that the disabled
    // one left it alone.
    auto const path = pending("a", "not json");
    ward::rt::log::Capture log;
    upload_pending_reports(folder, false);
    // Enabled this time, but a missing folder must pass without a log event.
    upload_pending_reports(data.path / "missing", true);
    EXPECT_EQ(read_text(path), "not json");
    EXPECT_TRUE(server.requests().empty());
    EXPECT_TRUE(log.events_for("hostwarden_lib::reporter").empty());
}

} // namespace
} // namespace hostwarden::reporter
