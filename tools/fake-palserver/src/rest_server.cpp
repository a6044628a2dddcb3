// The REST admin API on 127.0.0.1: one thread per connection, synchronous Beast, basic authentication as "admin".

#include <boost/asio/ip/tcp.hpp>
#include <boost/asio/ip/udp.hpp>
#include <boost/beast/core/flat_buffer.hpp>
#include <boost/beast/core/detail/base64.hpp>
#include <boost/beast/http/read.hpp>
#include <boost/beast/http/string_body.hpp>
#include <boost/beast/http/write.hpp>
#include <atomic>
#include <chrono>
#include <filesystem>
#include <memory>
#include <nlohmann/json.hpp>
#include <sys/socket.h>
#include <thread>
#include "server.h"

namespace fake_palserver {

namespace asio = boost::asio;
namespace beast = boost::beast;
namespace http = beast::http;
using tcp = asio::ip::tcp;

namespace {

// Serves the admin API with blocking calls on detached threads; the io_context only exists to
// construct sockets and is never run. An accept thread owns the listener and gives each connection
// a thread of its own, which reads a request, may hold it, checks the password, routes it and
// writes the answer. Two optional watcher threads simulate outages: they set a flag and then shut
// the listening socket down, and the accept thread reads the flag to decide whether to close for
// good or reopen. All of them use the one Server by reference, so it must outlive them. The UDP
// game ports are merely bound and held.
asio::io_context& io()
{
    static asio::io_context context;
    return context;
}

std::string base64(std::string const& text)
{
    std::string out(beast::detail::base64::encoded_size(text.size()), '\0');
    // encoded_size gives the room needed, and encode returns the length actually written, to which
    // the string is cut.
    out.resize(beast::detail::base64::encode(out.data(), text.data(), text.size()));
    return out;
}

// In Check mode the whole header value is compared, so "basic" in lower case fails. A missing
// header reads as empty and fails too, even when the admin password is empty.
bool authorized(Server& server, http::request<http::string_body> const& request)
{
    switch (server.faults().password_mode) {
    case PasswordMode::AcceptAll:
        return true;
    case PasswordMode::RejectAll:
        return false;
    case PasswordMode::Check:
        break;
    }
    auto header = request[http::field::authorization];
    return header == "Basic " + base64("admin:" + server.settings().admin_password);
}

// The json flag only selects the content type. It defaults to true, so route's two-value returns
// are sent as JSON.
struct Answer {
    http::status status { http::status::ok };
    std::string body;
    bool json { true };
};

using Json = nlohmann::ordered_json;

// Compact output. Bytes that are not valid UTF-8 are replaced instead of making dump throw, which
// would drop the connection without an answer.
std::string dump(Json const& value) { return value.dump(-1, ' ', false, Json::error_handler_t::replace); }

// A scripted figure: "\"12.7\"" is sent as the JSON string 12.7, anything else as the number it parses as (a
// text that is no number is sent as a string too).
Json figure(std::string const& scripted)
{
    // The length check keeps a lone quote from counting as both the opening and the closing one.
    if (scripted.size() >= 2 && scripted.front() == '"' && scripted.back() == '"')
        return Json(scripted.substr(1, scripted.size() - 2));
    // With exceptions off, bad input gives a discarded value, which is not a number. So 12.7 goes
    // out as a number, while abc and true go out as strings.
    auto parsed = Json::parse(scripted, nullptr, false);
    return parsed.is_number() ? parsed : Json(scripted);
}

Answer text(http::status status, std::string body) { return { status, std::move(body), false }; }

constexpr std::string_view api_prefix = "/v1/api/";

// The request's name under /v1/api/ ("players", "save"); empty for a target outside the API.
std::string_view request_name(std::string_view target)
{
    return target.starts_with(api_prefix) ? target.substr(api_prefix.size()) : std::string_view {};
}

// The order of the checks decides the status: a target outside the prefix gets 404, then the three
// reads are answered, then anything that is not a POST gets 405. A GET of "save" or of an unknown
// name is therefore 405, not 404. Connection threads can be in here at the same time.
Answer route(Server& server, http::request<http::string_body> const& request)
{
    std::string_view target = request.target();
    if (!target.starts_with(api_prefix))
        return text(http::status::not_found, "Not Found");
    auto name = request_name(target);
    bool get = request.method() == http::verb::get;
    bool post = request.method() == http::verb::post;
    auto& faults = server.faults();

    // These faults spoil the three reads only, so commands such as save and shutdown still work.
    // If both are set, the malformed answer wins.
    if (get && (name == "info" || name == "players" || name == "metrics")) {
        if (faults.malformed_responses)
            return { http::status::ok, "{\"version\": \"v0.3\", oops", true };
        // The JSON is valid but carries 8 << 20 = 8388608 filler characters, so it tests a
        // client's size limit and not its parser.
        if (faults.oversized_responses)
            return { http::status::ok, "{\"version\":\"" + std::string(8u << 20, 'x') + "\"}", true };
    }
    if (get && name == "info") {
        Json body;
        body["version"] = faults.version;
        body["servername"] = server.settings().server_name;
        body["description"] = server.settings().description;
        body["worldguid"] = server.world_guid();
        return { http::status::ok, dump(body) };
    }
    if (get && name == "players") {
        Json list = Json::array();
        // The index makes unscripted figures differ by player: the third one, with index 2, gets
        // ping 22.5, level 12 and building count 6.
        int index = 0;
        for (auto const& player : server.answer_players()) {
            Json p;
            p["name"] = player.name;
            p["accountName"] = player.name;
            p["playerId"] = player.playerid;
            // Without a user id the key is left out altogether, not sent as an empty string.
            if (!player.userid.empty())
                p["userId"] = player.userid;
            p["ip"] = "127.0.0.1";
            p["ping"] = player.ping ? figure(*player.ping) : Json(20.5 + index);
            p["location_x"] = -12345.6;
            p["location_y"] = 6789.0;
            p["level"] = player.level ? figure(*player.level) : Json(10 + index);
            p["building_count"] = index * 3;
            list.push_back(std::move(p));
            ++index;
        }
        return { http::status::ok, dump(Json { { "players", std::move(list) } }) };
    }
    if (get && name == "metrics") {
        Json body;
        body["serverfps"] = 60;
        // Counts players_online(), whereas the player list above is built from answer_players();
        // the two are separate calls.
        body["currentplayernum"] = server.players_online().size();
        body["serverframetime"] = 16.6;
        body["maxplayernum"] = server.max_players();
        body["uptime"] = server.uptime().count();
        body["days"] = 1;
        return { http::status::ok, dump(body) };
    }
    if (!post)
        return text(http::status::method_not_allowed, "Method Not Allowed");

    // save and stop take no body; the others take one JSON object.
    Json args = Json::object();
    // An empty body is no JSON object, so it gets 400 for every name but these two. This comes
    // before the name is looked up: an unknown name with a bad body is 400, and 404 only with a
    // good one.
    if (name != "save" && name != "stop") {
        args = Json::parse(request.body(), nullptr, false);
        if (!args.is_object())
            return text(http::status::bad_request, "Bad Request");
    }
    // A missing key and a value of another type both read as an empty string, so the handlers
    // below do not throw on them.
    auto string_arg = [&](char const* key) { return args.contains(key) && args[key].is_string() ? args[key].get<std::string>() : std::string {}; };
    if (name == "announce") {
        server.log().line("ANNOUNCE", string_arg("message"));
        return text(http::status::ok, "");
    }
    if (name == "save") {
        if (!server.save_world())
            return text(http::status::internal_server_error, "Failed to save");
        return text(http::status::ok, "");
    }
    if (name == "shutdown") {
        // Only a JSON integer counts: 30 waits thirty seconds, while "30" and 1.5 both give 0.
        long long wait = args.contains("waittime") && args["waittime"].is_number_integer() ? args["waittime"].get<long long>() : 0;
        server.log().line("ANNOUNCE", string_arg("message"));
        // The announcement is already logged and the answer is still 200, so a client cannot tell
        // from the reply that nothing will happen.
        if (faults.ignore_shutdown) {
            server.log().line("LOG", "Shutdown request ignored.");
            return text(http::status::ok, "");
        }
        server.log().line("LOG", "The server will shut down in " + std::to_string(wait) + " seconds.");
        server.request_exit(0, std::chrono::seconds(wait), true);
        return text(http::status::ok, "");
    }
    if (name == "stop") {
        if (faults.ignore_shutdown) {
            server.log().line("LOG", "Stop request ignored.");
            return text(http::status::ok, "");
        }
        server.log().line("LOG", "Stopping the server now.");
        // The reply is written only after route returns, so the 50 ms leave the connection thread
        // time to send it before the process ends.
        server.request_exit(0, std::chrono::milliseconds(50), false);
        return text(http::status::ok, "");
    }
    if (name == "kick" || name == "ban") {
        auto userid = string_arg("userid");
        // Both commands remove the player, but only a kick requires one to be online. Banning an
        // absent player still records the ban and answers 200.
        bool was_online = server.remove_player(userid, name == "kick" ? "was kicked" : "was banned");
        if (name == "kick" && !was_online)
            return text(http::status::bad_request, "Player not found");
        if (name == "ban") {
            server.ban(userid);
            server.log().line("LOG", "Banned user id " + userid + ".");
        }
        return text(http::status::ok, "");
    }
    if (name == "unban") {
        auto userid = string_arg("userid");
        if (!server.unban(userid))
            return text(http::status::not_found, "Player is not banned");
        server.log().line("LOG", "Unbanned user id " + userid + ".");
        return text(http::status::ok, "");
    }
    return text(http::status::not_found, "Not Found");
}

// Handles requests in turn for as long as the client keeps the connection alive. The shared
// pointer keeps the socket open for this detached thread after the accept loop has moved on.
void serve_connection(Server& server, std::shared_ptr<tcp::socket> socket)
{
    try {
        // Outlives the loop because a read may take in the start of the next request, which the
        // next round needs. The parser, in contrast, is good for one message and is made anew each
        // time.
        beast::flat_buffer buffer;
        for (;;) {
            http::request_parser<http::string_body> parser;
            // A body over 1 MiB makes the read throw, which ends the connection without a
            // response.
            parser.body_limit(1u << 20);
            // The client closing an idle connection also throws here, so the catch below is the
            // normal way out of a kept-alive connection.
            http::read(*socket, buffer, parser);
            auto request = parser.release();
            // Stay connected and answer nothing, like a server whose game thread is stuck, for as long as the
            // fault lasts: a pid file that no longer names this server lets the held request through.
            while (server.holds_request(request_name(request.target())))
                std::this_thread::sleep_for(std::chrono::milliseconds(20));
            Answer answer;
            // Checked after the hold, so a stuck server also leaves requests with a wrong password
            // hanging, and before route, so a rejected request changes nothing.
            if (!authorized(server, request))
                answer = text(http::status::unauthorized, "Unauthorized");
            else
                answer = route(server, request);
            http::response<http::string_body> response { answer.status, request.version() };
            response.set(http::field::server, "PalServer");
            response.set(http::field::content_type, answer.json ? "application/json" : "text/plain; charset=utf-8");
            response.keep_alive(request.keep_alive());
            response.body() = std::move(answer.body);
            response.prepare_payload();
            http::write(*socket, response);
            if (!request.keep_alive())
                break;
        }
    } catch (std::exception const&) {
        // The client went away; nothing to tell anyone.
    }
    boost::system::error_code ignored;
    socket->shutdown(tcp::socket::shutdown_both, ignored);
}

} // namespace

namespace {

// Opens, binds and listens; SO_REUSEADDR and SO_REUSEPORT as the test's hold of the port allows, so that the port
// can also be taken again after a close.
boost::system::error_code open_listener(tcp::acceptor& acceptor, tcp::endpoint const& endpoint)
{
    // Each step runs only if the ones before it succeeded, and the first error is returned. The
    // acceptor can be left open after a failure, so a caller that wants to retry must close it
    // first.
    boost::system::error_code ec;
    acceptor.open(endpoint.protocol(), ec);
    if (!ec)
        acceptor.set_option(asio::socket_base::reuse_address(true), ec);
    // A test holds the REST port it chose bound (not listening) with SO_REUSEPORT until the server takes it, so
    // no other program can take the port in between.
    if (!ec)
        acceptor.set_option(asio::detail::socket_option::boolean<SOL_SOCKET, SO_REUSEPORT>(true), ec);
    if (!ec)
        acceptor.bind(endpoint, ec);
    if (!ec)
        acceptor.listen(asio::socket_base::max_listen_connections, ec);
    return ec;
}

} // namespace

// Returns once the port is listening, with the port actually bound, or nothing after logging the
// error. Accepting goes on in the background.
std::optional<std::uint16_t> start_rest_server(Server& server)
{
    auto acceptor = std::make_shared<tcp::acceptor>(io());
    boost::system::error_code ec;
    tcp::endpoint endpoint { asio::ip::make_address_v4("127.0.0.1"), server.settings().rest_port };
    ec = open_listener(*acceptor, endpoint);
    if (ec) {
        server.log().line("ERROR", "Failed to open the REST API on port " + std::to_string(server.settings().rest_port) + ": " + ec.message());
        return std::nullopt;
    }
    auto const bound = acceptor->local_endpoint(ec).port();
    // Keeps a reopened listener on the same port: if the settings ask for port 0 and the kernel
    // picks 40001, reopening must ask for 40001 and not for 0.
    endpoint.port(bound);
    // Shared pointers, because the detached threads go on using these after this function has
    // returned.
    auto closing = std::make_shared<std::atomic<bool>>(false);
    auto reopen = std::make_shared<std::atomic<bool>>(false);
    auto reopened = std::make_shared<std::atomic<unsigned>>(0);
    // The listening descriptor the other threads shut down; only the accept thread opens and closes it.
    auto listening_fd = std::make_shared<std::atomic<int>>(acceptor->native_handle());
    std::thread([&server, acceptor, closing, reopen, reopened, listening_fd, bound, endpoint] {
        for (;;) {
            auto socket = std::make_shared<tcp::socket>(io());
            boost::system::error_code accept_error;
            acceptor->accept(*socket, accept_error);
            // Tested before reopen, so a permanent close wins when both flags are set.
            if (accept_error && closing->load()) {
                // The port is free once the socket is closed; only then is the marker written.
                boost::system::error_code ignored;
                acceptor->close(ignored);
                server.log().line("LOG", "REST API closed on port " + std::to_string(bound));
                // The file is known to be set here, as closing becomes true only in the watcher
                // started for it.
                write_file_atomically(server.faults().rest_close_file->string() + ".closed", std::to_string(bound) + "\n");
                return;
            }
            if (accept_error && reopen->load()) {
                boost::system::error_code ignored;
                acceptor->close(ignored);
                // The port stays ours throughout (the test holds it), so only a machine out of descriptors fails here.
                while (open_listener(*acceptor, endpoint)) {
                    // A failed attempt may have opened the socket already, and opening it again
                    // without a close would fail.
                    acceptor->close(ignored);
                    std::this_thread::sleep_for(std::chrono::milliseconds(5));
                }
                // The new descriptor must be stored before reopen is cleared. The cycle watcher
                // waits for that flag and will later shut down whatever descriptor it finds here.
                listening_fd->store(acceptor->native_handle());
                reopen->store(false);
                auto const count = reopened->fetch_add(1) + 1;
                write_file_atomically(server.faults().rest_cycle_file->string() + ".cycles", std::to_string(count) + "\n");
                continue;
            }
            // With neither flag set, the error concerns this accept alone, so the loop tries
            // again.
            if (accept_error)
                continue;
            // std::thread copies its arguments, so std::ref is needed to pass the one Server
            // itself.
            std::thread(serve_connection, std::ref(server), socket).detach();
        }
    }).detach();
    if (server.faults().rest_close_file) {
        // Shutting the listening socket down wakes the blocked accept with an error; the accept thread closes it.
        std::thread([&server, closing, listening_fd] {
            // The error code overload does not throw; a path that cannot be checked counts as
            // absent and is polled again.
            std::error_code missing;
            while (!std::filesystem::exists(*server.faults().rest_close_file, missing))
                std::this_thread::sleep_for(std::chrono::milliseconds(20));
            // Set before the shutdown, so that the accept thread already sees the reason when it
            // wakes.
            closing->store(true);
            ::shutdown(listening_fd->load(), SHUT_RDWR);
        }).detach();
    }
    if (server.faults().rest_cycle_file) {
        std::thread([&server, reopen, listening_fd] {
            // Cycles repeat for as long as the file exists. Removing it pauses them with the port
            // open, and creating it again resumes them.
            for (;;) {
                std::error_code missing;
                if (!std::filesystem::exists(*server.faults().rest_cycle_file, missing)) {
                    std::this_thread::sleep_for(std::chrono::milliseconds(20));
                    continue;
                }
                reopen->store(true);
                ::shutdown(listening_fd->load(), SHUT_RDWR);
                // Waits until the listener is back, so a second shutdown cannot hit the descriptor
                // being replaced.
                while (reopen->load())
                    std::this_thread::sleep_for(std::chrono::milliseconds(1));
                // Open a little while, so that requests get through between the closes.
                std::this_thread::sleep_for(std::chrono::milliseconds(10));
            }
        }).detach();
    }
    server.log().line("LOG", "REST API started on port " + std::to_string(bound));
    return bound;
}

// Binds the game port and then the query port, either of which may be 0 for a free one, and
// returns the real numbers in that order. The same non-zero number for both fails on the second
// bind, as no address reuse is set.
std::optional<GamePorts> bind_game_ports(Server& server)
{
    using udp = asio::ip::udp;
    // Static, so the sockets stay bound after the function returns; as locals they would close and
    // release the ports. Nothing reads from them.
    static std::vector<std::unique_ptr<udp::socket>> held;
    std::vector<std::uint16_t> bound;
    for (auto port : { server.launch().game_port, server.launch().query_port }) {
        auto socket = std::make_unique<udp::socket>(io());
        boost::system::error_code ec;
        socket->open(udp::v4(), ec);
        if (!ec)
            socket->bind({ udp::v4(), port }, ec);
        if (ec) {
            server.log().line("ERROR", "Failed to bind UDP port " + std::to_string(port) + ": " + ec.message());
            return std::nullopt;
        }
        bound.push_back(socket->local_endpoint(ec).port());
        held.push_back(std::move(socket));
    }
    return GamePorts { bound[0], bound[1] };
}

} // namespace fake_palserver
