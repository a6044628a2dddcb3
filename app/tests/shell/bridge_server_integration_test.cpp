#include "shell/access.h"
#include "shell/bridge_server.h"
#include "shell/event_hub.h"
#include <atomic>
#include <boost/asio/connect.hpp>
#include <boost/asio/io_context.hpp>
#include <boost/asio/ip/tcp.hpp>
#include <boost/beast/core/flat_buffer.hpp>
#include <boost/beast/core/buffers_to_string.hpp>
#include <boost/beast/websocket.hpp>
#include <condition_variable>
#include <curl/curl.h>
#include <future>
#include <mutex>
#include <fmt/format.h>
#include <gtest/gtest.h>
#include <hostwarden/commands/dispatcher.h>
#include <hostwarden/context/assets.h>
#include <sodium.h>
#include <thread>
#include <ward/rt/runtime.h>

using namespace hostwarden;
using namespace hostwarden::shell;

namespace {

struct Reply {
    long status { 0 };
    std::string body;
    std::string headers;
};

// One HTTP request through libcurl with headers set exactly as given (Host included).
Reply request(std::string const& url, std::vector<std::string> const& headers, std::optional<std::string> post = std::nullopt)
{
    Reply reply;
    CURL* curl = curl_easy_init();
    curl_slist* list = nullptr;
    for (auto const& header : headers)
        list = curl_slist_append(list, header.c_str());
    auto write = +[](char* data, size_t size, size_t count, void* out) {
        static_cast<std::string*>(out)->append(data, size * count);
        return size * count;
    };
    curl_easy_setopt(curl, CURLOPT_URL, url.c_str());
    curl_easy_setopt(curl, CURLOPT_HTTPHEADER, list);
    curl_easy_setopt(curl, CURLOPT_WRITEFUNCTION, write);
    curl_easy_setopt(curl, CURLOPT_WRITEDATA, &reply.body);
    curl_easy_setopt(curl, CURLOPT_HEADERFUNCTION, write);
    curl_easy_setopt(curl, CURLOPT_HEADERDATA, &reply.headers);
    curl_easy_setopt(curl, CURLOPT_TIMEOUT, 10L);
    curl_easy_setopt(curl, CURLOPT_NOPROXY, "*");
    if (post)
        curl_easy_setopt(curl, CURLOPT_POSTFIELDS, post->c_str());
    if (curl_easy_perform(curl) == CURLE_OK)
        curl_easy_getinfo(curl, CURLINFO_RESPONSE_CODE, &reply.status);
    curl_slist_free_all(list);
    curl_easy_cleanup(curl);
    return reply;
}

struct BridgeTest : testing::Test {
    ward::rt::Runtime runtime { 2 };
    std::atomic<int> calls { 0 };
    std::shared_ptr<EventHub> hub = std::make_shared<EventHub>();
    // Calls to "hold" stay unanswered here until the test lets them go.
    std::mutex held_mutex;
    std::condition_variable held_changed;
    std::vector<commands::Call> held;
    std::unique_ptr<BridgeServer> server;
    std::string secret;
    std::string base;
    std::string host;
    std::string cookie;

    void SetUp() override
    {
        ASSERT_GE(sodium_init(), 0);
        secret = fresh_secret();
        BridgeConfig config;
        config.assets = &context::embedded_assets();
        config.release_policy = "default-src 'self'; script-src 'self'";
        config.hub = hub;
        config.secret = secret;
        config.on_call = [this](commands::Call call) {
            ++calls;
            if (call.command == "hold") {
                std::lock_guard lock { held_mutex };
                held.push_back(std::move(call));
                held_changed.notify_all();
            } else if (call.command == "echo")
                call.respond.succeed(std::get<nlohmann::json>(call.args));
            else
                call.respond.fail(commands::command_not_found(call.command));
        };
        auto started = BridgeServer::start(runtime.context(), std::move(config));
        ASSERT_TRUE(started) << started.error().message;
        server = std::move(started).value();
        base = fmt::format("http://127.0.0.1:{}", server->port());
        host = fmt::format("Host: 127.0.0.1:{}", server->port());
        cookie = fmt::format("Cookie: hostwarden_session={}", secret);
    }
    void TearDown() override
    {
        if (server)
            server->stop();
    }
};

} // namespace

TEST_F(BridgeTest, only_good_requests_run_anything)
{
    std::string const origin = "Origin: " + base;
    struct Case {
        char const* what;
        std::vector<std::string> headers;
        long status;
    };
    std::vector<Case> const cases {
        { "no cookie", { host, origin }, 403 },
        { "wrong cookie", { host, origin, "Cookie: hostwarden_session=" + std::string(64, '0') }, 403 },
        { "wrong Host", { "Host: attacker.example", origin, cookie }, 403 },
        { "foreign Origin", { host, "Origin: http://attacker.example", cookie }, 403 },
        { "a good call", { host, origin, cookie, "Content-Type: application/json" }, 200 },
    };
    for (auto const& c : cases) {
        int before = calls;
        auto reply = request(base + "/ipc/echo", c.headers, R"({"a":1})");
        EXPECT_EQ(reply.status, c.status) << c.what;
        EXPECT_EQ(calls - before, c.status == 200 ? 1 : 0) << c.what;
        if (c.status == 200) {
            EXPECT_EQ(reply.body, R"({"a":1})");
        }
    }
}

TEST_F(BridgeTest, shutdown_refuses_new_calls_and_answers_a_call_in_flight)
{
    auto in_flight = std::async(std::launch::async, [&] { return request(base + "/ipc/hold", { host, cookie }, "{}"); });
    {
        std::unique_lock lock { held_mutex };
        ASSERT_TRUE(held_changed.wait_for(lock, std::chrono::seconds(10), [&] { return held.size() == 1; }));
    }
    server->refuse_calls();
    int const before = calls;
    auto refused = request(base + "/ipc/echo", { host, cookie }, "{}");
    EXPECT_TRUE(refused.status == 0 || refused.status == 503) << "no connection, or a 503: " << refused.status;
    EXPECT_EQ(calls, before) << "a call after refuse_calls reaches no dispatcher";

    EXPECT_TRUE(server->shut_down(std::chrono::seconds(1), std::chrono::seconds(5)));
    EXPECT_EQ(server->connections(), 0u);
    auto reply = in_flight.get();
    EXPECT_EQ(reply.status, 503);
    EXPECT_EQ(reply.body, R"("Hostwarden is shutting down.")");
}

TEST_F(BridgeTest, a_page_socket_gets_its_events_and_shutdown_closes_it)
{
    namespace beast = boost::beast;
    namespace websocket = beast::websocket;
    boost::asio::io_context io;
    websocket::stream<boost::asio::ip::tcp::socket> ws { io };
    boost::asio::ip::tcp::resolver resolver { io };
    boost::asio::connect(ws.next_layer(), resolver.resolve("127.0.0.1", std::to_string(server->port())));
    ws.set_option(websocket::stream_base::decorator([this](websocket::request_type& request) {
        request.set(beast::http::field::cookie, "hostwarden_session=" + secret);
    }));
    ws.handshake(fmt::format("127.0.0.1:{}", server->port()), "/ipc/ws");
    auto read = [&] {
        beast::flat_buffer buffer;
        ws.read(buffer);
        return nlohmann::json::parse(beast::buffers_to_string(buffer.data()));
    };
    auto hello = read();
    ASSERT_EQ(hello["kind"], "hello");
    auto client = hello["client"].get<std::uint64_t>();
    auto listener = hub->listen(client, "app-update-available");
    EXPECT_TRUE(hub->emit("app-update-available", { { "version", "1.2.3" } }));
    EXPECT_EQ(read(), (nlohmann::json { { "kind", "event" }, { "event", "app-update-available" }, { "id", listener }, { "payload", { { "version", "1.2.3" } } } }));

    // The page keeps reading, as a browser does, so it answers the shell's close frame.
    auto closed = std::async(std::launch::async, [&] {
        beast::flat_buffer buffer;
        boost::system::error_code ec;
        ws.read(buffer, ec);
        return ec;
    });
    EXPECT_TRUE(server->shut_down(std::chrono::seconds(5), std::chrono::seconds(5))) << "an open socket ends in the graceful phase";
    EXPECT_EQ(server->connections(), 0u);
    EXPECT_FALSE(hub->has_client(client));
    EXPECT_EQ(closed.get(), websocket::error::closed);
    EXPECT_EQ(ws.reason().code, websocket::close_code::going_away);
}

TEST_F(BridgeTest, the_key_exchange_sets_the_cookie_and_redirects_home)
{
    auto reply = request(base + "/?key=" + secret, { host });
    EXPECT_EQ(reply.status, 303);
    EXPECT_NE(reply.headers.find("Location: /\r\n"), std::string::npos);
    EXPECT_NE(reply.headers.find("Set-Cookie: hostwarden_session=" + secret + "; Path=/; HttpOnly; SameSite=Strict"), std::string::npos);
    EXPECT_EQ(calls, 0);
}

TEST_F(BridgeTest, failures_answer_400_with_the_text_as_a_json_string_and_names_are_percent_decoded)
{
    auto reply = request(base + "/ipc/plugin%3Awindow%7Cset_title", { host, cookie }, "{}");
    EXPECT_EQ(reply.status, 400);
    EXPECT_EQ(reply.body, R"("Command plugin:window|set_title not found")");
    auto not_json = request(base + "/ipc/echo", { host, cookie }, "{");
    EXPECT_EQ(not_json.status, 400);
}

TEST_F(BridgeTest, pages_are_served_with_the_policy_only_on_html)
{
    auto page = request(base + "/some/view", { host, cookie });
    EXPECT_EQ(page.status, 200);
    EXPECT_NE(page.headers.find("Content-Type: text/html"), std::string::npos);
    EXPECT_NE(page.headers.find(fmt::format("Content-Security-Policy: default-src 'self'; script-src 'self'")), std::string::npos);
    EXPECT_NE(page.headers.find(fmt::format("ws://127.0.0.1:{}", server->port())), std::string::npos);
    EXPECT_NE(page.body.find("<html"), std::string::npos);

    auto icon = request(base + "/hostwarden-icon.png", { host, cookie });
    if (icon.headers.find("image/png") != std::string::npos) {
        EXPECT_EQ(icon.headers.find("Content-Security-Policy"), std::string::npos);
    }
}

TEST(BridgePort, the_port_of_the_last_run_is_taken_again_and_a_busy_one_falls_back)
{
    ward::rt::Runtime runtime { 1 };
    auto start = [&](std::uint16_t preferred) {
        BridgeConfig config;
        config.assets = &context::embedded_assets();
        config.hub = std::make_shared<EventHub>();
        config.secret = fresh_secret();
        config.on_call = [](commands::Call) { };
        config.preferred_port = preferred;
        auto server = BridgeServer::start(runtime.context(), std::move(config));
        EXPECT_TRUE(server);
        return std::move(server).value();
    };
    auto first = start(0);
    auto port = first->port();
    auto busy = start(port);
    EXPECT_NE(busy->port(), port) << "the port is taken: any free one";
    first->stop();
    first.reset();
    busy->stop();
    // NB: the acceptor closes on the runtime; give it a moment before binding the same port again.
    std::unique_ptr<BridgeServer> again;
    for (int i = 0; i < 50; ++i) {
        again = start(port);
        if (again->port() == port)
            break;
        again->stop();
        again.reset();
        std::this_thread::sleep_for(std::chrono::milliseconds(20));
    }
    ASSERT_TRUE(again);
    EXPECT_EQ(again->port(), port);
    again->stop();
}
