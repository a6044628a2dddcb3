/*
 * Runs a real bridge server on a loopback port and talks to it from outside: libcurl for ordinary
 * requests, a raw socket for bytes libcurl would not send, and Beast for the page's WebSocket. The
 * BridgeTest fixture starts the server with a small `on_call` that counts each call and then
 * echoes, holds, answers or refuses it, so a test can tell a request stopped at the door from one
 * that reached a command. Derived fixtures change the configuration before the start. Calls arrive
 * on the runtime's threads, so the counter is atomic and held calls sit behind a mutex.
 */
#include "shell/access.h"
#include "shell/bridge_server.h"
#include "shell/event_hub.h"
#include <hostwarden/exit/app_exit_requested.h>
#include <atomic>
#include <boost/asio/connect.hpp>
#include <boost/asio/io_context.hpp>
#include <boost/asio/ip/tcp.hpp>
#include <boost/beast/core/flat_buffer.hpp>
#include <boost/beast/core/buffers_to_string.hpp>
#include <boost/beast/websocket.hpp>
#include <condition_variable>
#include <curl/curl.h>
#include <functional>
#include <future>
#include <mutex>
#include <fmt/format.h>
#include <gtest/gtest.h>
#include <hostwarden/commands/dispatcher.h>
#include <hostwarden/context/assets.h>
#include <sodium.h>
#include <thread>
#include <algorithm>
#include <arpa/inet.h>
#include <fcntl.h>
#include <sys/resource.h>
#include <netinet/in.h>
#include <sys/socket.h>
#include <unistd.h>
#include <ward/rt/log.h>
#include <ward/rt/runtime.h>
#include <ward/testing/held_port.h>
#include <ward/testing/eventually.h>

using namespace hostwarden;
using namespace hostwarden::shell;

namespace {

// What came back from one request; status 0 means that no HTTP answer arrived, and then `error`
// has the reason.
struct Reply {
    long status { 0 };
    std::string body;
    // The raw header lines, status line first, each with its line end, so searches can anchor on
    // `\r\n`.
    std::string headers;
    /// libcurl's word when no answer came (a timeout, a reset).
    std::string error;
};

// A command's failure: answered 200, so the browser logs no failed resource, with the outcome "failed".
bool refused(Reply const& reply)
{
    // The line ends on both sides make this match the whole header line, not a longer value that
    // begins the same way.
    return reply.status == 200 && reply.headers.find("\r\nX-Hostwarden-Outcome: failed\r\n") != std::string::npos;
}

// One HTTP request through libcurl with headers set exactly as given (Host included).
Reply request(std::string const& url, std::vector<std::string> const& headers, std::optional<std::string> post = std::nullopt)
{
    Reply reply;
    CURL* curl = curl_easy_init();
    curl_slist* list = nullptr;
    for (auto const& header : headers)
        list = curl_slist_append(list, header.c_str());
    // The plus turns the lambda into a plain function pointer, which curl_easy_setopt needs
    // because it takes variadic arguments.
    auto write = +[](char* data, size_t size, size_t count, void* out) {
        static_cast<std::string*>(out)->append(data, size * count);
        // Any other count would make libcurl give up the transfer with a write error.
        return size * count;
    };
    curl_easy_setopt(curl, CURLOPT_URL, url.c_str());
    curl_easy_setopt(curl, CURLOPT_HTTPHEADER, list);
    curl_easy_setopt(curl, CURLOPT_WRITEFUNCTION, write);
    curl_easy_setopt(curl, CURLOPT_WRITEDATA, &reply.body);
    curl_easy_setopt(curl, CURLOPT_HEADERFUNCTION, write);
    curl_easy_setopt(curl, CURLOPT_HEADERDATA, &reply.headers);
    curl_easy_setopt(curl, CURLOPT_TIMEOUT_MS, static_cast<long>(ward::testing::eventually_budget.count()));
    // Ignores proxy settings from the environment, which could otherwise send the loopback request
    // elsewhere.
    curl_easy_setopt(curl, CURLOPT_NOPROXY, "*");
    // An empty string still makes a POST with no body; only nullopt makes a GET. libcurl keeps the
    // pointer without copying, so `post` must live until the transfer is over, and it measures the
    // body up to the first NUL.
    if (post)
        curl_easy_setopt(curl, CURLOPT_POSTFIELDS, post->c_str());
    if (auto const performed = curl_easy_perform(curl); performed == CURLE_OK)
        curl_easy_getinfo(curl, CURLINFO_RESPONSE_CODE, &reply.status);
    else
        reply.error = curl_easy_strerror(performed);
    curl_slist_free_all(list);
    curl_easy_cleanup(curl);
    return reply;
}

// A client that writes bytes exactly as given, for what libcurl would not send (repeated headers, a declared body
// that never comes).
struct RawClient {
    // Is -1 when connecting failed, so a test can check it before use.
    int fd { -1 };
    explicit RawClient(std::uint16_t port)
    {
        fd = ::socket(AF_INET, SOCK_STREAM | SOCK_CLOEXEC, 0);
        sockaddr_in address {};
        address.sin_family = AF_INET;
        address.sin_port = htons(port);
        address.sin_addr.s_addr = htonl(INADDR_LOOPBACK);
        // Lets a read give up when the server stays silent. The fraction of a second is cut off,
        // and a result of 0 would mean no timeout at all.
        timeval budget { std::chrono::duration_cast<std::chrono::seconds>(ward::testing::eventually_budget).count(), 0 };
        ::setsockopt(fd, SOL_SOCKET, SO_RCVTIMEO, &budget, sizeof budget);
        if (::connect(fd, reinterpret_cast<sockaddr*>(&address), sizeof address) != 0) {
            ::close(fd);
            fd = -1;
        }
    }
    ~RawClient()
    {
        if (fd >= 0)
            ::close(fd);
    }
    // A copy would close the same descriptor a second time.
    RawClient(RawClient const&) = delete;
    RawClient& operator=(RawClient const&) = delete;
    // MSG_NOSIGNAL turns writing to a connection the server has closed into an error instead of a
    // SIGPIPE that ends the test program.
    void send(std::string_view bytes) const { (void)::send(fd, bytes.data(), bytes.size(), MSG_NOSIGNAL); }
    // Everything up to the end of the first response's header (or to the end of the stream).
    std::string read_header() const
    {
        std::string text;
        char c;
        // Takes one byte at a time so that nothing behind the blank line is consumed;
        // read_response and a later read_header carry on exactly there.
        while (text.find("\r\n\r\n") == std::string::npos && ::recv(fd, &c, 1, 0) == 1)
            text += c;
        return text;
    }
    // One whole response: its header, then as many body bytes as it declares.
    std::string read_response() const
    {
        auto header = read_header();
        auto at = header.find("Content-Length: ");
        // `Content-Length: ` has 16 characters, and stoul stops at the carriage return behind the
        // digits. Without the header the body counts as empty.
        std::size_t length = at == std::string::npos ? 0 : std::stoul(header.substr(at + 16));
        std::string body(length, '\0');
        // A body cut short by a timeout or a close gives an empty string, so the caller's check on
        // the status line fails.
        if (length > 0 && ::recv(fd, body.data(), length, MSG_WAITALL) != static_cast<ssize_t>(length))
            return {};
        return header + body;
    }
    // True when the server has ended the connection (the next read sees the end of the stream).
    bool closed_by_server() const
    {
        char c;
        // Only an orderly end gives 0. A timeout, a reset or a byte still waiting all give false.
        return ::recv(fd, &c, 1, 0) == 0;
    }
};

// `server` is declared after the runtime and after the state its callbacks use, so it is destroyed
// before them.
struct BridgeTest : testing::Test {
    ward::rt::Runtime runtime { 2 };
    // Counts what reaches `on_call`, whatever the answer turns out to be.
    std::atomic<int> calls { 0 };
    std::shared_ptr<EventHub> hub = std::make_shared<EventHub>();
    // Calls to "hold" stay unanswered here until the test lets them go.
    std::mutex held_mutex;
    std::condition_variable held_changed;
    // Keeping the Call keeps its `respond` unanswered, so the client goes on waiting.
    std::vector<commands::Call> held;
    std::unique_ptr<BridgeServer> server;
    std::string token;
    std::string base;
    std::string host;
    std::string authorization;

    // Runs after the defaults are filled in and before the server starts, so an override can
    // replace any of them.
    virtual void configure(BridgeConfig&) { }

    void SetUp() override
    {
        ASSERT_GE(sodium_init(), 0);
        BridgeConfig config;
        config.assets = &context::embedded_assets();
        config.release_policy = "default-src 'self'; script-src 'self'";
        config.hub = hub;
        config.on_call = [this](commands::Call call) {
            // Counted before the name is looked at, so an unknown command that got this far would
            // show too.
            ++calls;
            if (call.command == "hold") {
                std::lock_guard lock { held_mutex };
                held.push_back(std::move(call));
                held_changed.notify_all();
            } else if (call.command == "echo")
                call.respond.succeed(std::get<nlohmann::json>(call.args));
            else if (call.command == "version")
                call.respond.succeed(nlohmann::json("1.2.3"));
            else
                call.respond.fail(commands::command_not_found(call.command));
        };
        // "version" reads no key, as app_version; "echo" and "hold" read theirs.
        config.body_use = [](std::string_view name) {
            // Tells the server before it parses a body whether anyone will read it: Read has it
            // checked, Unread lets it pass whatever it holds, and NoCommand leads to the not-found
            // answer.
            if (name == "echo" || name == "hold")
                return commands::BodyUse::Read;
            return name == "version" ? commands::BodyUse::Unread : commands::BodyUse::NoCommand;
        };
        // "echo" reads every argument but `unread`.
        config.reads_argument = [](std::string_view, std::string_view argument) { return argument != "unread"; };
        configure(config);
        auto started = BridgeServer::start(runtime.context(), std::move(config));
        ASSERT_TRUE(started) << started.error().message;
        server = std::move(started).value();
        // Issued straight from the rules, so a test need not trade a launch key first.
        token = server->rules().issue_token();
        base = fmt::format("http://127.0.0.1:{}", server->port());
        // A whole header line, ready for `request`; tests that use RawClient add the line ends
        // themselves.
        host = fmt::format("Host: 127.0.0.1:{}", server->port());
        authorization = fmt::format("X-Hostwarden-Token: {}", token);
    }
    void TearDown() override
    {
        // There is no server when an assertion in SetUp failed.
        if (server)
            server->stop();
    }
};

} // namespace

// The body is valid in each case, so a refusal can only come from the headers. Without a good
// token the answer is 401; with a foreign Host or Origin it is 403 even though the token is right.
TEST_F(BridgeTest, only_good_requests_run_anything)
{
    std::string const origin = "Origin: " + base;
    struct Case {
        char const* what;
        std::vector<std::string> headers;
        long status;
    };
    std::vector<Case> const cases {
        { "no token", { host, origin }, 401 },
        { "wrong token", { host, origin, "X-Hostwarden-Token: " + std::string(64, '0') }, 401 },
        { "the token as a cookie", { host, origin, "Cookie: hostwarden_session=" + token }, 401 },
        { "wrong Host", { "Host: attacker.example", origin, authorization }, 403 },
        { "foreign Origin", { host, "Origin: http://attacker.example", authorization }, 403 },
        { "a good call", { host, origin, authorization, "Content-Type: application/json" }, 200 },
    };
    for (auto const& c : cases) {
        // The difference across one request catches a call that was refused to the client and yet
        // reached the dispatcher.
        int before = calls;
        auto reply = request(base + "/ipc/echo", c.headers, R"({"a":1})");
        EXPECT_EQ(reply.status, c.status) << c.what;
        EXPECT_EQ(calls - before, c.status == 200 ? 1 : 0) << c.what;
        if (c.status == 200) {
            EXPECT_EQ(reply.body, R"({"a":1})");
            EXPECT_NE(reply.headers.find("\r\nX-Hostwarden-Outcome: ok\r\n"), std::string::npos) << reply.headers;
        }
        if (c.status == 401) {
            // The page tells a lost session from other failures by the kind, not by the sentence.
            EXPECT_EQ(nlohmann::json::parse(reply.body, nullptr, false),
                      (nlohmann::json { { "error", "This page has no Hostwarden session. Open the address Hostwarden printed, or start "
                                                   "Hostwarden again for a new one." },
                                        { "kind", "no_session" } }))
                << c.what;
        }
    }
    auto page = request(base + "/", { host });
    EXPECT_EQ(page.status, 200) << "the embedded front end holds no secret";
}

TEST_F(BridgeTest, limits_and_header_rules_apply_before_any_body_is_read)
{
    auto const port = server->port();
    // `extra` must bring the blank line that ends the header.
    auto const call = [&](std::string extra) { return "POST /ipc/echo HTTP/1.1\r\n" + host + "\r\n" + extra; };
    struct Case {
        char const* what;
        std::string bytes;
        char const* status_line;
        bool closes;
    };
    // 16777217 is 16 * 1024 * 1024 + 1, one byte too many, and 17 * 1024 is 17408 against a header
    // limit of 16384. The missing session is reported before the size: ten million declared bytes
    // without a token give 401, not 413. Connections with an unread body or an unusable header
    // end; a repeated header on a complete request leaves them open.
    std::vector<Case> const cases {
        { "a declared body without a session", call("Content-Length: 10000000\r\n\r\n"), "HTTP/1.1 401 Unauthorized", true },
        { "a chunked body without a session", call("Transfer-Encoding: chunked\r\n\r\n"), "HTTP/1.1 401 Unauthorized", true },
        { "a body for the public assets", "POST / HTTP/1.1\r\n" + host + "\r\nContent-Length: 5\r\n\r\n", "HTTP/1.1 413 Payload Too Large", true },
        { "a declared body past 16 MiB", call(authorization + "\r\nContent-Length: 16777217\r\n\r\n"), "HTTP/1.1 413 Payload Too Large", true },
        { "a header past 16 KiB", call("X-Padding: " + std::string(17 * 1024, 'a') + "\r\n\r\n"), "HTTP/1.1 431 Request Header Fields Too Large", true },
        { "a second Host", call(host + "\r\n" + authorization + "\r\n\r\n"), "HTTP/1.1 400 Bad Request", false },
        { "a second Origin", call("Origin: " + base + "\r\nOrigin: http://evil.example\r\n" + authorization + "\r\n\r\n"), "HTTP/1.1 400 Bad Request", false },
        { "a second Cookie", call("Cookie: a=1\r\nCookie: b=2\r\n" + authorization + "\r\n\r\n"), "HTTP/1.1 400 Bad Request", false },
        { "a second token", call(authorization + "\r\n" + authorization + "\r\n\r\n"), "HTTP/1.1 400 Bad Request", false },
        { "not HTTP", "HELLO\r\n\r\n", "HTTP/1.1 400 Bad Request", true },
    };
    for (auto const& c : cases) {
        RawClient client { port };
        ASSERT_GE(client.fd, 0);
        // None of the declared bodies is ever sent, so an answer at all shows that the server did
        // not wait for one.
        client.send(c.bytes);
        auto header = client.read_header();
        EXPECT_TRUE(header.starts_with(c.status_line)) << c.what << ": " << header.substr(0, header.find('\r'));
        EXPECT_EQ(header.find("Connection: close") != std::string::npos, c.closes) << c.what;
    }
    EXPECT_EQ(calls, 0);

    // A client that asks before sending its body is told to go on, once its header has passed the check.
    RawClient client { port };
    // `{"a":1}` is exactly the 7 bytes announced. The interim answer ends with a blank line of its
    // own, so the next read_header starts at the final one.
    client.send(call(authorization + "\r\nExpect: 100-continue\r\nContent-Length: 7\r\n\r\n"));
    EXPECT_TRUE(client.read_header().starts_with("HTTP/1.1 100 Continue"));
    client.send(R"({"a":1})");
    EXPECT_TRUE(client.read_header().starts_with("HTTP/1.1 200 OK"));
}

TEST_F(BridgeTest, unreadable_arguments_are_answered_and_logged_without_the_body)
{
    // Must exist before the requests, or their log lines would be missed.
    ward::rt::log::Capture capture;
    struct Case {
        std::string body;
        std::string answer;
    };
    // The byte 0xff occurs nowhere in valid UTF-8. An empty `answer` means that only the start of
    // the message is compared. In the `settings` body the inner `a` is the first key to repeat
    // when read from left to right, so it is named and not `keep_last`.
    std::vector<Case> const cases {
        { "{\"marker-Zq7\":\"\xff\"}", R"("The command's arguments are not valid UTF-8.")" },
        { "{\"marker-Zq7\":", "" },
        // A repeated key is refused as the record readers refuse it, naming the argument that holds it.
        { R"({"settings":{"keep_last":1,"nested":{"a":1,"a":2},"keep_last":2}})", R"("invalid args `settings` for command `echo`: duplicate field `a`")" },
        { R"({"id":"x","id":"y"})", R"("invalid args `id` for command `echo`: duplicate field `id`")" },
    };
    for (auto const& c : cases) {
        auto reply = request(base + "/ipc/echo", { host, authorization }, c.body);
        EXPECT_TRUE(refused(reply)) << reply.status << reply.headers;
        if (!c.answer.empty()) {
            EXPECT_EQ(reply.body, c.answer);
        } else {
            EXPECT_TRUE(reply.body.starts_with(R"("The command's arguments are not valid JSON)")) << reply.body;
        }
    }
    EXPECT_EQ(calls, 0);
    // Expects one event for each of the four refusals, although each was answered with status 200.
    auto refusals = capture.events_for("hostwarden_lib::shell");
    EXPECT_EQ(refusals.size(), cases.size()) << "one line per refused call";
    EXPECT_FALSE(capture.mentions("marker-Zq7")) << "the body stays out of the log";
}

TEST_F(BridgeTest, a_key_repeated_inside_an_argument_the_command_does_not_read_is_ignored_with_that_argument)
{
    struct Case {
        std::string body;
        std::string answer; // Empty: answered, with `id` as sent.
    };
    // The second body repeats `unread` itself, which is ignored as well. The last one sits on the
    // allowed side of the depth limit: the outer object, 126 arrays and the inner object make 1 +
    // 126 + 1 = 128 levels, and its repeated `a` is not refused.
    std::vector<Case> const cases {
        { R"({"id":"x","unread":{"a":1,"a":2}})", "" },
        { R"({"unread":1,"id":"x","unread":2})", "" },
        { R"({"id":"x","unread":[{"b":{"c":1,"c":2}}]})", "" },
        // A repeated key in an argument the command reads is refused whatever else is repeated.
        { R"({"unread":{"a":1,"a":2},"id":"x","id":"y"})", R"("invalid args `id` for command `echo`: duplicate field `id`")" },
        { R"({"id":"x","unread":{"a":1,"a":2},"settings":{"k":1,"k":2}})", R"("invalid args `settings` for command `echo`: duplicate field `k`")" },
        // The depth limit still holds inside an argument nobody reads: 129 levels with the outermost object.
        { R"({"id":"x","unread":)" + std::string(128, '[') + std::string(128, ']') + "}",
            R"("The command's arguments nest arrays and objects more than 128 levels deep; Hostwarden reads at most 128 levels.")" },
        { R"({"id":"x","unread":)" + std::string(126, '[') + R"({"a":1,"a":2})" + std::string(126, ']') + "}", "" },
    };
    for (auto const& c : cases) {
        // Cuts long bodies so that a failure message stays readable.
        SCOPED_TRACE(c.body.substr(0, 60));
        auto reply = request(base + "/ipc/echo", { host, authorization }, c.body);
        if (c.answer.empty()) {
            ASSERT_EQ(reply.status, 200);
            EXPECT_FALSE(refused(reply)) << reply.body;
            EXPECT_EQ(nlohmann::json::parse(reply.body).at("id"), "x");
        } else {
            EXPECT_TRUE(refused(reply)) << reply.status << reply.body;
            EXPECT_EQ(reply.body, c.answer);
        }
    }
}

TEST_F(BridgeTest, the_name_is_matched_before_the_body_is_read)
{
    ward::rt::log::Capture capture;
    // Far past 128 levels, so it would be refused if anyone looked at it.
    std::string const deep = std::string(1000, '[') + std::string(1000, ']');
    // Four kinds of bad body: a repeated key, a cut-off object, too many levels and a byte that is
    // not UTF-8. Each goes to a command that reads nothing, to a name without a command and to a
    // command that reads its arguments.
    for (std::string const& body : { std::string { R"({"a":1,"a":2})" }, std::string { "{\"a\":" }, deep, std::string { "{\"a\":\"\xff\"}" } }) {
        SCOPED_TRACE(body.substr(0, 20));
        // A command that reads no key answers whatever body it is sent.
        auto version = request(base + "/ipc/version", { host, authorization, "Content-Type: application/json" }, body);
        EXPECT_EQ(version.status, 200);
        EXPECT_EQ(version.body, R"("1.2.3")");
        // A name no command has is answered as unknown, not with what is wrong with the body.
        auto unknown = request(base + "/ipc/no_such_command", { host, authorization, "Content-Type: application/json" }, body);
        EXPECT_TRUE(refused(unknown)) << unknown.status;
        EXPECT_EQ(unknown.body, R"("Command no_such_command not found")");
        // A command that reads keys still has the body refused before it runs.
        auto echo = request(base + "/ipc/echo", { host, authorization, "Content-Type: application/json" }, body);
        EXPECT_TRUE(refused(echo)) << echo.status;
        EXPECT_NE(echo.body, body);
    }
    // Four bodies times one logged refusal each; `version` and the unknown name add nothing.
    EXPECT_EQ(capture.events_for("hostwarden_lib::shell").size(), 4u) << "only the refusals of echo are logged";
}

TEST_F(BridgeTest, arguments_nested_past_128_levels_are_refused_before_parsing_while_other_calls_are_answered)
{
    // Builds `levels` openings, the inner text and as many closings; for 2 levels of `[` and `]`
    // that is `[[]]`.
    auto const nested = [](std::size_t levels, std::string_view open, std::string_view inner, std::string_view close) {
        std::string text;
        // Sizes the text once; five million array levels come to 10,000,000 bytes.
        text.reserve(levels * (open.size() + close.size()) + inner.size());
        for (std::size_t i = 0; i < levels; ++i)
            text += open;
        text += inner;
        for (std::size_t i = 0; i < levels; ++i)
            text += close;
        return text;
    };
    std::string const refusal = R"("The command's arguments nest arrays and objects more than 128 levels deep; Hostwarden reads at most 128 levels.")";
    struct Case {
        char const* what;
        std::string body;
        bool refused;
    };
    // The large bodies stay under the 16 MiB size limit, so depth is what refuses them: 10,000,000
    // bytes of arrays, and 1,000,000 * 6 + 1 = 6,000,001 of objects. The last body holds an
    // escaped quote before `{{{`, which a scan must not take for the end of the string.
    std::vector<Case> const cases {
        { "5,000,000 nested arrays", nested(5'000'000, "[", "", "]"), true },
        { "1,000,000 nested objects", nested(1'000'000, R"({"a":)", "1", "}"), true },
        { "129 levels", nested(129, "[", "", "]"), true },
        { "128 levels", nested(128, "[", "", "]"), false },
        { "brackets inside a string do not nest", R"({"a":")" + std::string(1000, '[') + R"(\"{{{"})", false },
    };
    auto const port = server->port();
    for (auto const& c : cases) {
        // The deep call goes on its own connection and stops halfway through its body; a plain call is answered
        // while the bridge waits for the rest, and then the rest is sent.
        RawClient client { port };
        ASSERT_GE(client.fd, 0);
        client.send(fmt::format("POST /ipc/echo HTTP/1.1\r\n{}\r\n{}\r\nContent-Type: application/json\r\nContent-Length: {}\r\n\r\n",
                                host, authorization, c.body.size()));
        auto const half = c.body.size() / 2;
        client.send(std::string_view { c.body }.substr(0, half));
        // Must be answered while the other connection hangs in the middle of its body; a timeout
        // would leave status 0 and the reason in `error`.
        auto plain = request(base + "/ipc/echo", { host, authorization }, R"({"a":1})");
        EXPECT_EQ(plain.status, 200) << c.what << ": " << plain.error;
        EXPECT_EQ(plain.body, R"({"a":1})") << c.what;
        client.send(std::string_view { c.body }.substr(half));
        auto const answer = client.read_response();
        // When there is no blank line, npos + 4 wraps round to 3; the min keeps that inside an
        // empty answer, where substr would otherwise throw.
        auto const body = answer.substr(std::min(answer.find("\r\n\r\n") + 4, answer.size()));
        if (c.refused) {
            EXPECT_TRUE(answer.starts_with("HTTP/1.1 200")) << c.what << ": " << answer.substr(0, 40);
            EXPECT_NE(answer.find("\r\nX-Hostwarden-Outcome: failed\r\n"), std::string::npos) << c.what;
            EXPECT_EQ(body, refusal) << c.what;
        } else {
            EXPECT_TRUE(answer.starts_with("HTTP/1.1 200")) << c.what << ": " << answer.substr(0, 200);
            EXPECT_EQ(nlohmann::json::parse(body, nullptr, false), nlohmann::json::parse(c.body, nullptr, false)) << c.what;
        }
    }
}

TEST_F(BridgeTest, shutdown_refuses_new_calls_and_answers_a_call_in_flight)
{
    // Runs on another thread because the request blocks until the held call is answered.
    auto in_flight = std::async(std::launch::async, [&] { return request(base + "/ipc/hold", { host, authorization }, "{}"); });
    {
        std::unique_lock lock { held_mutex };
        // Waits until the call has really reached `on_call`; refusing calls any sooner could turn
        // away the very one that should be in flight.
        ASSERT_TRUE(held_changed.wait_for(lock, ward::testing::eventually_budget, [&] { return held.size() == 1; }));
    }
    server->refuse_calls();
    int const before = calls;
    auto refused = request(base + "/ipc/echo", { host, authorization }, "{}");
    EXPECT_TRUE(refused.status == 0 || refused.status == 503) << "no connection, or a 503: " << refused.status;
    EXPECT_EQ(calls, before) << "a call after refuse_calls reaches no dispatcher";

    // Both phases end once the connections have: only a connection that never ends waits them out.
    EXPECT_TRUE(server->shut_down(ward::testing::eventually_budget, ward::testing::eventually_budget));
    EXPECT_EQ(server->connections(), 0u);
    auto reply = in_flight.get();
    // Nobody ever answered the held Call, so this 503 comes from the shutdown itself.
    EXPECT_EQ(reply.status, 503);
    EXPECT_EQ(reply.body, R"("Hostwarden is shutting down.")");
}

TEST_F(BridgeTest, a_page_socket_needs_its_token_gets_its_events_and_shutdown_closes_it)
{
    namespace beast = boost::beast;
    namespace websocket = beast::websocket;
    // Its run() is never called: the client uses blocking operations only.
    boost::asio::io_context io;
    boost::asio::ip::tcp::resolver resolver { io };
    auto const endpoints = resolver.resolve("127.0.0.1", std::to_string(server->port()));
    auto const socket_host = fmt::format("127.0.0.1:{}", server->port());
    {
        websocket::stream<boost::asio::ip::tcp::socket> refused { io };
        boost::asio::connect(refused.next_layer(), endpoints);
        // The decorator adds the header to the handshake request; the token travels there as a
        // second subprotocol beside the shell's own name.
        refused.set_option(websocket::stream_base::decorator([](websocket::request_type& request) {
            request.set(beast::http::field::sec_websocket_protocol, "hostwarden, hostwarden.token." + std::string(64, '0'));
        }));
        websocket::response_type response;
        boost::system::error_code ec;
        refused.handshake(response, socket_host, "/ipc/ws", ec);
        EXPECT_TRUE(ec);
        // The refusal is an ordinary HTTP answer instead of the upgrade, so the status can be read
        // although the handshake failed.
        EXPECT_EQ(response.result(), beast::http::status::unauthorized);
    }

    websocket::stream<boost::asio::ip::tcp::socket> ws { io };
    boost::asio::connect(ws.next_layer(), endpoints);
    ws.set_option(websocket::stream_base::decorator([this](websocket::request_type& request) {
        request.set(beast::http::field::sec_websocket_protocol, "hostwarden, hostwarden.token." + token);
    }));
    websocket::response_type accepted;
    ws.handshake(accepted, socket_host, "/ipc/ws");
    EXPECT_EQ(accepted[beast::http::field::sec_websocket_protocol], "hostwarden") << "the token is not echoed";
    // One call takes one whole message, and the fresh buffer keeps messages from running together.
    auto read = [&] {
        beast::flat_buffer buffer;
        ws.read(buffer);
        return nlohmann::json::parse(beast::buffers_to_string(buffer.data()));
    };
    auto hello = read();
    ASSERT_EQ(hello["kind"], "hello");
    // The server greets first and names the id under which the hub knows this socket; listeners
    // are registered for that id.
    auto client = hello["client"].get<std::uint64_t>();
    auto listener = hub->listen(client, "app-update-available");
    EXPECT_TRUE(hub->emit("app-update-available", { { "version", "1.2.3" } }));
    EXPECT_EQ(read(), (nlohmann::json { { "kind", "event" }, { "event", "app-update-available" }, { "id", listener }, { "payload", { { "version", "1.2.3" } } } }));

    // A typed event crosses the socket as written: its payload keeps the record's member order.
    hostwarden::commands::StateMap state;
    // emit_app_exit_requested gets only this map and the counts, so the hub and its registry are
    // put into it first.
    state.manage<WindowEvents>(hub);
    state.manage<TypedEvents>(hub->registry());
    auto exit_listener = hub->listen(client, "app-exit-requested");
    ASSERT_TRUE(hostwarden::exit::emit_app_exit_requested(state, { 2, 0, 1 }));
    {
        beast::flat_buffer buffer;
        ws.read(buffer);
        // Compared as text because nlohmann::json sorts object keys: parsing would turn running,
        // updating, busy into busy, running, updating and hide a wrong order. fmt reads the
        // doubled braces as single ones.
        EXPECT_EQ(beast::buffers_to_string(buffer.data()),
                  fmt::format(R"({{"kind":"event","event":"app-exit-requested","id":{},"payload":{{"running":2,"updating":0,"busy":1}}}})", exit_listener));
    }

    // The page keeps reading, as a browser does, so it answers the shell's close frame.
    auto closed = std::async(std::launch::async, [&] {
        beast::flat_buffer buffer;
        boost::system::error_code ec;
        ws.read(buffer, ec);
        return ec;
    });
    EXPECT_TRUE(server->shut_down(ward::testing::eventually_budget, ward::testing::eventually_budget)) << "an open socket ends in the graceful phase";
    EXPECT_EQ(server->connections(), 0u);
    EXPECT_FALSE(hub->has_client(client));
    // Beast answers the close frame inside the pending read, which then ends with this error.
    EXPECT_EQ(closed.get(), websocket::error::closed);
    // Read after closed.get(), when the other thread has finished with `ws`; the reason is filled
    // in by its read.
    EXPECT_EQ(ws.reason().code, websocket::close_code::going_away);
}

TEST_F(BridgeTest, a_launch_key_is_traded_once_for_a_session)
{
    auto const url = server->rules().mint_launch_url();
    auto const key = url.substr(url.find("#key=") + 5);
    // The empty string makes this a POST without a body.
    auto const trade = [&](std::vector<std::string> headers) { return request(base + "/ipc/session", headers, ""); };

    EXPECT_EQ(request(base + "/ipc/session", { host, "X-Hostwarden-Key: " + key }).status, 405) << "a GET trades nothing";
    // Neither this refusal nor the one before uses up the key, as the trade that follows still
    // succeeds.
    EXPECT_EQ(trade({ host, "Origin: http://evil.example", "X-Hostwarden-Key: " + key }).status, 403) << "a foreign page";
    auto reply = trade({ host, "Origin: " + base, "X-Hostwarden-Key: " + key });
    ASSERT_EQ(reply.status, 200);
    auto session = nlohmann::json::parse(reply.body)["token"].get<std::string>();
    EXPECT_EQ(session.size(), 64u);
    EXPECT_EQ(reply.headers.find("Set-Cookie"), std::string::npos) << "no cookie carries a credential";

    auto replay = trade({ host, "X-Hostwarden-Key: " + key });
    EXPECT_EQ(replay.status, 403);
    // The page tells a spent address from a lost connection by the kind, and shows the sentence.
    EXPECT_EQ(nlohmann::json::parse(replay.body, nullptr, false),
              (nlohmann::json { { "error", "This launch address was already used or is no longer valid. Start Hostwarden again to get a "
                                           "new address." },
                                { "kind", "launch_address_spent" } }));
    EXPECT_EQ(request(base + "/ipc/echo", { host, "X-Hostwarden-Token: " + session }, "{}").status, 200);
    // Only the echo counts: the trades never become commands.
    EXPECT_EQ(calls, 1);
}

TEST_F(BridgeTest, failures_answer_200_with_the_failed_outcome_and_the_text_as_a_json_string_and_names_are_percent_decoded)
{
    // `%3A` is a colon and `%7C` a vertical bar.
    auto reply = request(base + "/ipc/plugin%3Awindow%7Cset_title", { host, authorization }, "{}");
    EXPECT_TRUE(refused(reply)) << reply.status << reply.headers;
    EXPECT_EQ(reply.body, R"("Command plugin:window|set_title not found")");
}

TEST_F(BridgeTest, pages_are_served_with_the_policy_only_on_html)
{
    // A path that names a view rather than an asset gets the front-end page, so such an address
    // can be opened directly.
    auto page = request(base + "/some/view", { host });
    EXPECT_EQ(page.status, 200);
    EXPECT_NE(page.headers.find("Content-Type: text/html"), std::string::npos);
    EXPECT_NE(page.headers.find(fmt::format("Content-Security-Policy: default-src 'self'; script-src 'self'")), std::string::npos);
    // The configured policy names no WebSocket address; the server adds its own with the port it
    // really got.
    EXPECT_NE(page.headers.find(fmt::format("ws://127.0.0.1:{}", server->port())), std::string::npos);
    EXPECT_NE(page.headers.find("Referrer-Policy: no-referrer"), std::string::npos);
    EXPECT_NE(page.body.find("<html"), std::string::npos);

    auto icon = request(base + "/hostwarden-icon.png", { host });
    // Checked only when a PNG came back, since an answer with the HTML page does carry the policy.
    if (icon.headers.find("image/png") != std::string::npos) {
        EXPECT_EQ(icon.headers.find("Content-Security-Policy"), std::string::npos);
    }
}

namespace {

struct ShortSocketIdle : BridgeTest {
    // Short enough that several timeouts pass within the test.
    static constexpr std::chrono::milliseconds idle { 1'000 };
    void configure(BridgeConfig& config) override { config.socket_idle_timeout = idle; }
};


} // namespace

TEST_F(ShortSocketIdle, a_page_that_answers_pings_keeps_its_idle_socket_and_a_gone_peer_is_closed)
{
    namespace beast = boost::beast;
    namespace websocket = beast::websocket;
    boost::asio::io_context io;
    boost::asio::ip::tcp::resolver resolver { io };
    auto const endpoints = resolver.resolve("127.0.0.1", std::to_string(server->port()));
    auto const socket_host = fmt::format("127.0.0.1:{}", server->port());
    auto open_page = [&](websocket::stream<boost::asio::ip::tcp::socket>& ws) {
        boost::asio::connect(ws.next_layer(), endpoints);
        ws.set_option(websocket::stream_base::decorator([this](websocket::request_type& request) {
            request.set(beast::http::field::sec_websocket_protocol, "hostwarden, hostwarden.token." + token);
        }));
        ws.handshake(socket_host, "/ipc/ws");
        beast::flat_buffer buffer;
        ws.read(buffer);
        return nlohmann::json::parse(beast::buffers_to_string(buffer.data())).at("client").get<std::uint64_t>();
    };

    // A page that keeps reading, as a browser does, answers each ping (Beast's client does it inside the read)
    // and sends nothing else.
    websocket::stream<boost::asio::ip::tcp::socket> page { io };
    auto const client = open_page(page);
    // Raised inside the read on the other thread and polled here, hence atomic.
    std::atomic<int> pings { 0 };
    // Set before the read starts, since the pings arrive inside that read.
    page.control_callback([&](websocket::frame_type kind, beast::string_view) {
        if (kind == websocket::frame_type::ping)
            ++pings;
    });
    auto const listener = hub->listen(client, "app-update-available");
    // This one read spans the whole silence: pings are dealt with inside it, and it returns only
    // with the event or an error.
    auto message = std::async(std::launch::async, [&] {
        beast::flat_buffer buffer;
        boost::system::error_code ec;
        page.read(buffer, ec);
        return ec ? ec.message() : beast::buffers_to_string(buffer.data());
    });
    // Four pings are two idle timeouts of silence from the page.
    ASSERT_TRUE(ward::testing::eventually([&] { return pings.load() >= 4; })) << "pings seen: " << pings.load();
    EXPECT_TRUE(hub->has_client(client)) << "the idle page still has its socket";
    EXPECT_TRUE(hub->emit("app-update-available", { { "version", "1.2.3" } }));
    EXPECT_EQ(message.get(), fmt::format(R"({{"kind":"event","event":"app-update-available","id":{},"payload":{{"version":"1.2.3"}}}})", listener));

    // A peer that has gone quiet (it reads nothing, so no ping is answered) is closed after the idle timeout.
    websocket::stream<boost::asio::ip::tcp::socket> gone { io };
    auto const gone_client = open_page(gone);
    EXPECT_TRUE(ward::testing::eventually([&] { return !hub->has_client(gone_client); })) << "the silent peer's socket was closed";
}

namespace {

struct SmallPendingLimit : BridgeTest {
    void configure(BridgeConfig& config) override
    {
        config.pending_limit = 4;
        config.header_timeout = std::chrono::minutes(10); // Only eviction ends an idle connection here.
    }
};

} // namespace

TEST_F(SmallPendingLimit, idle_connections_without_a_session_cannot_keep_the_page_out)
{
    std::vector<std::unique_ptr<RawClient>> idle;
    for (int i = 0; i < 4; ++i)
        idle.push_back(std::make_unique<RawClient>(server->port()));
    // Each new connection past the limit closes the oldest idle one, so the page's call gets through.
    auto reply = request(base + "/ipc/echo", { host, authorization }, R"({"a":1})");
    EXPECT_EQ(reply.status, 200);
    // Four idle connections fill the limit and the request is the fifth, so the first of the four
    // goes.
    EXPECT_TRUE(idle.front()->closed_by_server()) << "the oldest idle connection was closed";

    // A connection that has made a call with its session no longer counts against the limit.
    RawClient page { server->port() };
    // `{}` is 2 bytes. The whole answer has to be read, or its rest would stand in front of the
    // second one.
    page.send("POST /ipc/echo HTTP/1.1\r\n" + host + "\r\n" + authorization + "\r\nContent-Length: 2\r\n\r\n{}");
    EXPECT_TRUE(page.read_response().starts_with("HTTP/1.1 200 OK"));
    std::vector<std::unique_ptr<RawClient>> more;
    for (int i = 0; i < 6; ++i)
        more.push_back(std::make_unique<RawClient>(server->port()));
    // Three of the first four are still idle, and six more make nine against a limit of 4, so the
    // five oldest go: those three, more[0] and more[1].
    EXPECT_TRUE(more[1]->closed_by_server()) << "the flood evicts its own";
    page.send("POST /ipc/echo HTTP/1.1\r\n" + host + "\r\n" + authorization + "\r\nContent-Length: 2\r\n\r\n{}");
    EXPECT_TRUE(page.read_response().starts_with("HTTP/1.1 200 OK")) << "the page's connection stays";
}

namespace {

/// Whether a listener still has the port: a bind beside the test's hold fails only while one listens.
bool listened_on(std::uint16_t port)
{
    int fd = ::socket(AF_INET, SOCK_STREAM | SOCK_CLOEXEC, 0);
    int const on = 1;
    ::setsockopt(fd, SOL_SOCKET, SO_REUSEADDR, &on, sizeof on);
    sockaddr_in address {};
    address.sin_family = AF_INET;
    address.sin_port = htons(port);
    address.sin_addr.s_addr = htonl(INADDR_LOOPBACK);
    // Any failure to bind counts as taken. The probe is bound but never listens, and it is closed
    // before the answer is given.
    bool const taken = ::bind(fd, reinterpret_cast<sockaddr*>(&address), sizeof address) != 0;
    ::close(fd);
    return taken;
}

} // namespace

TEST(BridgePort, the_port_of_the_last_run_is_taken_again_and_a_busy_one_falls_back)
{
    ward::rt::Runtime runtime { 1 };
    auto start = [&](std::uint16_t preferred) {
        BridgeConfig config;
        config.assets = &context::embedded_assets();
        config.hub = std::make_shared<EventHub>();
        // No request is made in this test, so no call needs an answer.
        config.on_call = [](commands::Call) { };
        config.preferred_port = preferred;
        auto server = BridgeServer::start(runtime.context(), std::move(config));
        EXPECT_TRUE(server);
        return std::move(server).value();
    };
    // The port of the last run, held by the test all along: the bridge's listener (SO_REUSEADDR) can take it
    // whenever it is free, and no other program can take it in between.
    ward::testing::HeldTcpPort last_run;
    auto const port = last_run.port();
    auto first = start(port);
    EXPECT_EQ(first->port(), port) << "the free preferred port is taken";
    auto busy = start(port);
    EXPECT_NE(busy->port(), port) << "the port is taken: any free one";
    first->stop();
    first.reset();
    busy->stop();
    // NB: the acceptor closes on the runtime; the port is free again once a bind beside the hold succeeds.
    ward::testing::eventually([&] { return !listened_on(port); });
    ASSERT_FALSE(listened_on(port)) << "the stopped bridge kept listening";
    auto again = start(port);
    EXPECT_EQ(again->port(), port);
    again->stop();
}

TEST_F(BridgeTest, out_of_descriptors_the_accept_loop_waits_warns_once_and_recovers)
{
#if defined(__SANITIZE_ADDRESS__)
    // NB: the sanitizers probe memory through a pipe; with no descriptor left, UBSan's type check reports every
    // virtual call as one on an invalid object.
    GTEST_SKIP() << "the sanitizers' own checks need free file descriptors";
#endif
    ward::rt::log::Capture capture;
    // Sockets made while descriptors are still to be had; connecting them later needs none.
    std::vector<int> clients;
    for (int i = 0; i < 3; ++i)
        clients.push_back(::socket(AF_INET, SOCK_STREAM | SOCK_CLOEXEC, 0));
    // Kept so that the limit can be put back; only the soft limit is lowered, which a process may
    // raise again up to the hard one.
    rlimit saved {};
    ASSERT_EQ(::getrlimit(RLIMIT_NOFILE, &saved), 0);
    std::vector<int> fillers;
    {
        rlimit low = saved;
        // At most 512, so the loop below fills the table after a few hundred opens.
        low.rlim_cur = std::min<rlim_t>(saved.rlim_cur, 512);
        ASSERT_EQ(::setrlimit(RLIMIT_NOFILE, &low), 0);
        // Opens until it fails, which leaves neither the test nor the server, both in this
        // process, a free descriptor.
        for (int fd; (fd = ::open("/dev/null", O_RDONLY | O_CLOEXEC)) >= 0;)
            fillers.push_back(fd);
    }
    sockaddr_in address {};
    address.sin_family = AF_INET;
    address.sin_port = htons(server->port());
    address.sin_addr.s_addr = htonl(INADDR_LOOPBACK);
    // Succeeds with nobody accepting: the kernel completes the connection and queues it on the
    // listening socket.
    for (int fd : clients)
        ASSERT_EQ(::connect(fd, reinterpret_cast<sockaddr*>(&address), sizeof address), 0);
    auto warned = [&] {
        auto events = capture.events_for("hostwarden_lib::shell");
        return std::count_if(events.begin(), events.end(), [](auto const& event) { return event.message.find("out of file descriptors") != std::string::npos; });
    };
    // The outcome is not checked here; the count below fails when no warning came.
    ward::testing::eventually([&] { return warned() > 0; });
    for (int fd : fillers)
        ::close(fd);
    ASSERT_EQ(::setrlimit(RLIMIT_NOFILE, &saved), 0);
    EXPECT_EQ(warned(), 1) << "one warning for the whole episode";

    // Every queued connection is served once descriptors are free again.
    for (int fd : clients) {
        timeval budget { std::chrono::duration_cast<std::chrono::seconds>(ward::testing::eventually_budget).count(), 0 };
        ::setsockopt(fd, SOL_SOCKET, SO_RCVTIMEO, &budget, sizeof budget);
        auto bytes = "GET / HTTP/1.1\r\n" + host + "\r\nConnection: close\r\n\r\n";
        (void)::send(fd, bytes.data(), bytes.size(), MSG_NOSIGNAL);
        // `HTTP/1.1 200` is exactly 12 characters, and no terminator is stored behind them.
        char head[12] {};
        EXPECT_EQ(::recv(fd, head, sizeof head, MSG_WAITALL), 12);
        EXPECT_EQ(std::string_view(head, 12), "HTTP/1.1 200");
        ::close(fd);
    }
    EXPECT_TRUE(capture.mentions("accepts connections again"));
}
