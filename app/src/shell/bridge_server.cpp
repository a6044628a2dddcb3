#include "shell/bridge_server.h"
#include "shell/access.h"
#include "shell/close_on_exec_socket.h"
#include "shell/event_hub.h"
#include "shell/pending_connections.h"
#include <atomic>
#include <boost/asio/as_tuple.hpp>
#include <boost/asio/co_spawn.hpp>
#include <boost/asio/experimental/concurrent_channel.hpp>
#include <boost/asio/ip/tcp.hpp>
#include <boost/asio/steady_timer.hpp>
#include <boost/asio/strand.hpp>
#include <boost/asio/this_coro.hpp>
#include <boost/asio/use_awaitable.hpp>
#include <boost/beast/core/flat_buffer.hpp>
#include <boost/beast/core/tcp_stream.hpp>
#include <boost/beast/http.hpp>
#include <boost/beast/websocket.hpp>
#include <charconv>
#include <fmt/format.h>
#include <hostwarden/context/serve.h>
#include <hostwarden/wire/duplicate_keys.h>
#include <ward/rt/json.h>
#include <ward/rt/json_depth.h>
#include <ward/rt/log.h>
#include <ward/rt/task_scope.h>
#include <ward/rt/text.h>
#include <ward/rt/utf8.h>
#include "shell/log_target.h"
#include "shell/use_tuple.h"

namespace hostwarden::shell {

namespace asio = boost::asio;
namespace beast = boost::beast;
namespace http = beast::http;
namespace websocket = beast::websocket;
using tcp = asio::ip::tcp;

namespace {

constexpr std::size_t body_limit = 16 * 1024 * 1024;
constexpr std::size_t header_limit = 16 * 1024;
// Staging for reads: bodies go into their own string, so this bounds a connection's buffer, not the body.
constexpr std::size_t read_buffer_limit = 64 * 1024;
constexpr auto idle_timeout = std::chrono::seconds(120);
// Out of descriptors, the accept loop waits from the first to the last of these between tries.
constexpr auto accept_backoff_first = std::chrono::milliseconds(50);
constexpr auto accept_backoff_last = std::chrono::seconds(1);
// A response still being written when shutdown begins gets this long; the terminal phase cuts it off earlier.
constexpr auto closing_timeout = std::chrono::seconds(2);
constexpr std::size_t client_queue_size = 512;
constexpr std::string_view client_header = "X-Hostwarden-Client";
constexpr std::string_view argument_depth_text
    = "The command's arguments nest arrays and objects more than 128 levels deep; Hostwarden reads at most 128 levels.";

using AnswerChannel = asio::experimental::concurrent_channel<void(boost::system::error_code, commands::Answer)>;
using OutboundChannel = asio::experimental::concurrent_channel<void(boost::system::error_code, std::string)>;
using Request = http::request<http::string_body>;
using RequestHeader = http::request_header<>;
using Response = http::response<http::string_body>;

constexpr std::string_view no_session_text
    = "This page has no Hostwarden session. Open the address Hostwarden printed, or start Hostwarden again for a new one.";
constexpr std::string_view spent_key_text
    = "This launch address was already used or is no longer valid. Start Hostwarden again to get a new address.";
// The kinds the page branches on, beside the sentence it shows, when it has no session to call with.
constexpr std::string_view no_session_kind = "no_session";
constexpr std::string_view spent_key_kind = "launch_address_spent";

std::string percent_decode(std::string_view text)
{
    std::string out;
    for (std::size_t i = 0; i < text.size(); ++i) {
        if (text[i] == '%' && i + 2 < text.size()) {
            int high = ward::rt::hex_digit_value(text[i + 1]), low = ward::rt::hex_digit_value(text[i + 2]);
            if (high >= 0 && low >= 0) {
                out += static_cast<char>(high * 16 + low);
                i += 2;
                continue;
            }
        }
        out += text[i];
    }
    return out;
}

// Beast answers this for whole messages only; the refusals here are made from a header alone.
bool keep_alive_of(RequestHeader const& request)
{
    auto it = request.find(http::field::connection);
    http::token_list connection { it == request.end() ? beast::string_view {} : it->value() };
    return request.version() >= 11 ? !connection.exists("close") : connection.exists("keep-alive");
}

Response make_response(RequestHeader const& request, http::status status, std::string body, std::string_view type)
{
    Response response { status, request.version() };
    response.set(http::field::server, "Hostwarden");
    response.set(http::field::content_type, type);
    response.set(http::field::cache_control, "no-store");
    response.set("X-Content-Type-Options", "nosniff");
    // The page never hands its address (or anything in it) to another site.
    response.set("Referrer-Policy", "no-referrer");
    response.keep_alive(keep_alive_of(request));
    response.body() = std::move(body);
    response.prepare_payload();
    return response;
}

// A JSON string; text that is not UTF-8 is carried with replacement characters instead of failing.
std::string json_text(std::string_view text) { return nlohmann::json(text).dump(-1, ' ', false, nlohmann::json::error_handler_t::replace); }

Response json_response(RequestHeader const& request, http::status status, std::string_view text)
{
    return make_response(request, status, json_text(text), "application/json");
}

// A refusal of the page's credential: the sentence, and the kind the page tells the cases apart by.
Response session_refusal(RequestHeader const& request, http::status status, std::string_view text, std::string_view kind)
{
    auto body = nlohmann::json { { "error", text }, { "kind", kind } }.dump(-1, ' ', false, nlohmann::json::error_handler_t::replace);
    return make_response(request, status, std::move(body), "application/json");
}

// A command's answer. A failure is an answer too: it travels as 200 with the outcome header, so the browser does
// not log a refused command as a failed resource; the body is the result, or the failure value.
Response command_answer(RequestHeader const& request, bool ok, std::string json)
{
    auto response = make_response(request, http::status::ok, std::move(json), "application/json");
    response.set(outcome_header, ok ? outcome_ok : outcome_failed);
    return response;
}

std::optional<std::string_view> header(RequestHeader const& request, http::field field)
{
    auto it = request.find(field);
    if (it == request.end())
        return std::nullopt;
    return std::string_view { it->value().data(), it->value().size() };
}

std::vector<std::string_view> values(RequestHeader const& request, std::string_view name)
{
    std::vector<std::string_view> found;
    auto [first, last] = request.equal_range(name);
    for (auto it = first; it != last; ++it)
        found.emplace_back(it->value().data(), it->value().size());
    return found;
}

// Whether the task's cancellation has been asked for (sessions do not throw on it; they end at the next check).
asio::awaitable<bool> cancelled()
{
    auto state = co_await asio::this_coro::cancellation_state;
    co_return state.cancelled() != asio::cancellation_type::none;
}

// A connection's coroutines take total cancellation (the first, graceful phase of shutdown) as well as terminal
// cancellation, and see it as an error code instead of an exception.
asio::awaitable<void> take_cancellation_as_values()
{
    co_await asio::this_coro::throw_if_cancelled(false);
    co_await asio::this_coro::reset_cancellation_state(asio::enable_total_cancellation());
}

AccessRequest access_request(RequestHeader const& request, std::string_view path)
{
    AccessRequest access {
        .path = path,
        .host = values(request, "Host"),
        .origin = values(request, "Origin"),
        .cookie = values(request, "Cookie"),
        .token = values(request, token_header),
        .key = values(request, key_header),
    };
    // A page's WebSocket cannot set headers: its token travels as a subprotocol it offers.
    auto protocols = values(request, "Sec-WebSocket-Protocol");
    if (protocols.size() > 1)
        access.token.insert(access.token.end(), { {}, {} }); // Repeated: malformed, as any repeated credential.
    else if (!protocols.empty())
        if (auto token = token_from_socket_protocols(protocols.front()))
            access.token.push_back(*token);
    return access;
}

// The status a failed header read is answered with, when the client is owed an answer at all.
std::optional<http::status> refusal_for(boost::system::error_code const& ec)
{
    if (ec == http::error::header_limit)
        return http::status::request_header_fields_too_large;
    if (ec == http::error::body_limit)
        return http::status::payload_too_large;
    if (ec.category() == http::make_error_code(http::error::bad_target).category() && ec != http::error::end_of_stream
        && ec != http::error::partial_message)
        return http::status::bad_request;
    return std::nullopt;
}

} // namespace

struct BridgeServer::State {
    BridgeConfig config;
    std::optional<AccessRules> rules;
    std::shared_ptr<PendingConnections> pending;
    tcp::acceptor acceptor;
    std::string connect_source;
    // Set once shutdown begins: a call that arrives later is answered 503 and reaches no dispatcher.
    std::atomic<bool> refusing { false };
    // The accept loop and every connection; they share this state, which lives until the last of them ends.
    ward::rt::TaskScope tasks;

    State(asio::io_context& io, BridgeConfig c)
        : config(std::move(c))
        , pending(std::make_shared<PendingConnections>(config.pending_limit))
        , acceptor(asio::make_strand(io))
        , tasks(io.get_executor(), "bridge")
    {
    }
};

namespace {

Response shutting_down(RequestHeader const& request)
{
    return json_response(request, http::status::service_unavailable, "Hostwarden is shutting down.");
}

// A call whose arguments cannot be read: the page gets the sentence, the log one line without the body.
Response refuse_arguments(Request const& request, std::string_view command, std::string_view sentence)
{
    ward::rt::log::warn(log_target, "refused a call whose arguments could not be read",
                        { { "command", ward::rt::utf8::lossy(command) }, { "bytes", std::to_string(request.body().size()) }, { "reason", sentence } });
    return command_answer(request, false, json_text(sentence));
}

asio::awaitable<Response> answer_call(std::shared_ptr<BridgeServer::State> state, Request const& request, std::string command)
{
    if (state->refusing.load())
        co_return shutting_down(request);
    // The name first: an unknown name is answered as such, and a command that reads no key answers any body.
    auto const use = state->config.body_use ? state->config.body_use(command) : commands::BodyUse::Read;
    commands::Payload payload;
    auto type = header(request, http::field::content_type).value_or("");
    if (type.starts_with("application/octet-stream")) {
        payload = commands::Bytes { request.body() };
    } else if (request.body().empty() || use != commands::BodyUse::Read) {
        payload = nlohmann::json::object();
    } else if (ward::rt::json::nests_deeper_than(request.body(), ward::rt::json::max_read_depth)) {
        // First, as it stops early: the byte-wise scan is sound before the UTF-8 check, since no byte of a multi-byte
        // character is a bracket or a quote.
        co_return refuse_arguments(request, command, argument_depth_text);
    } else if (ward::rt::utf8::valid_prefix_length(request.body()) != request.body().size()) {
        co_return refuse_arguments(request, command, "The command's arguments are not valid UTF-8.");
    } else {
        auto parsed = ward::rt::json::parse(request.body());
        if (!parsed) {
            // A repeated key is refused as the record readers refuse it, naming the argument that holds it; one
            // inside an argument the command does not read is ignored with that argument.
            auto const& reads = state->config.reads_argument;
            auto read_by_command = [&reads, &command](std::string_view argument) { return !reads || reads(command, argument); };
            if (auto repeated = wire::first_duplicate_key(request.body(), read_by_command))
                co_return refuse_arguments(request, command,
                    fmt::format("invalid args `{}` for command `{}`: {}", repeated->argument, command, wire::duplicate_field_text(repeated->key)));
            if (wire::first_duplicate_key(request.body()))
                parsed = ward::rt::json::parse(request.body(), ward::rt::json::Duplicates::Allow);
            if (!parsed)
                co_return refuse_arguments(request, command, "The command's arguments are not valid JSON: " + parsed.error().message);
        }
        payload = std::move(parsed).value();
    }

    std::uint64_t client = 0;
    if (auto it = request.find(client_header); it != request.end()) {
        std::string_view value { it->value().data(), it->value().size() };
        std::from_chars(value.data(), value.data() + value.size(), client);
    }

    auto executor = co_await asio::this_coro::executor;
    auto channel = std::make_shared<AnswerChannel>(executor, 1);
    commands::Call call;
    call.command = command;
    call.args = std::move(payload);
    call.window = state->config.hub->window_of(client);
    call.respond = commands::Responder { command, [channel](commands::Answer answer) { channel->try_send(boost::system::error_code {}, std::move(answer)); } };
    state->config.on_call(std::move(call));

    // NB: after a cancelled receive, Boost 1.81's channel refuses the late answer's try_send: it is dropped, and the
    // page has its 503.
    auto [ec, answer] = co_await channel->async_receive(use_tuple);
    if (ec)
        co_return shutting_down(request);
    co_return command_answer(request, answer.ok, std::move(answer.json));
}

Response redeem_key(BridgeServer::State& state, RequestHeader const& request)
{
    if (request.method() != http::verb::post)
        return json_response(request, http::status::method_not_allowed, "A session is asked for with POST.");
    auto keys = values(request, key_header);
    auto token = keys.empty() ? std::nullopt : state.rules->redeem(keys.front());
    if (!token)
        return session_refusal(request, http::status::forbidden, spent_key_text, spent_key_kind);
    return make_response(request, http::status::ok, nlohmann::json { { "token", *token } }.dump(), "application/json");
}

Response serve_page(BridgeServer::State const& state, RequestHeader const& request)
{
    std::string_view target { request.target().data(), request.target().size() };
    auto path = target.substr(0, target.find_first_of("?#"));
    auto served = context::serve_path(*state.config.assets, path, state.config.release_policy, { state.connect_source });
    if (!served) {
        ward::rt::log::error(log_target, "could not serve the front end", { { "error", served.error().message } });
        return make_response(request, http::status::internal_server_error, served.error().message, "text/plain");
    }
    auto response = make_response(request, http::status::ok, std::move(served->body), served->content_type);
    if (served->policy)
        response.set("Content-Security-Policy", *served->policy);
    if (request.method() == http::verb::head)
        response.body().clear();
    return response;
}

// One page's socket. Lifetime: (1) the session object is the stream's only owner; (2) the reader (the
// connection's coroutine) and the writer (a task of the bridge's scope) each hold it by shared_ptr, so the stream
// lives until the later of the two has ended; (3) both run on the connection's strand, so they never touch the
// stream at the same time, and Beast's rule of at most one read and one write in flight holds.
struct SocketSession {
    websocket::stream<beast::tcp_stream> ws;
    std::shared_ptr<OutboundChannel> queue;
    std::shared_ptr<EventHub> hub;
    std::uint64_t client { 0 };

    explicit SocketSession(beast::tcp_stream stream)
        : ws(std::move(stream))
    {
    }
};

// Ends the connection from the writer's side, so the reader's pending read completes and the connection ends.
asio::awaitable<void> close_from_writer(std::shared_ptr<SocketSession> session, bool const graceful)
{
    if (graceful) {
        // Shutdown's first phase: the page gets a close frame ("going away"); the reader sees the closing
        // handshake end. Bounded by the handshake timeout and by shutdown's terminal phase.
        auto [ec] = co_await session->ws.async_close(websocket::close_code::going_away, use_tuple);
        if (!ec)
            co_return;
    }
    boost::system::error_code ignored;
    beast::get_lowest_layer(session->ws).socket().close(ignored);
}

// The connection's single writer: takes the bounded queue's messages in order and writes them. It ends when the
// reader closes the queue (the page left), when a write fails, or when shutdown cancels it.
asio::awaitable<void> write_outbound(std::shared_ptr<SocketSession> session)
{
    co_await take_cancellation_as_values();
    while (true) {
        // Checked before and after the wait: a cancellation that came during a write cancelled nothing.
        auto cancellation = (co_await asio::this_coro::cancellation_state).cancelled();
        std::optional<std::string> message;
        if (cancellation == asio::cancellation_type::none) {
            auto [ec, text] = co_await session->queue->async_receive(use_tuple);
            if (!ec)
                message = std::move(text);
            cancellation = (co_await asio::this_coro::cancellation_state).cancelled();
        }
        if (cancellation != asio::cancellation_type::none) {
            // NB: a WebSocket read honours only terminal cancellation, so under total cancellation the writer
            // ends the reader by closing the socket gracefully.
            bool const graceful = (cancellation & asio::cancellation_type::terminal) == asio::cancellation_type::none;
            auto close = close_from_writer(session, graceful); // NB: named: see the toolchain traps.
            co_await std::move(close);
            co_return;
        }
        if (!message)
            co_return; // The reader closed the queue: the page has left.
        // A message left the queue, so there is room for the notice of what this client missed, if it missed any.
        session->hub->flush_lag(session->client);
        session->ws.text(true);
        auto [write_ec, written] = co_await session->ws.async_write(asio::buffer(*message), use_tuple);
        (void)written;
        if (write_ec) {
            auto close = close_from_writer(session, false);
            co_await std::move(close);
            co_return;
        }
    }
}

asio::awaitable<void> websocket_session(std::shared_ptr<BridgeServer::State> state, beast::tcp_stream stream, Request request)
{
    auto session = std::make_shared<SocketSession>(std::move(stream));
    auto& ws = session->ws;
    beast::get_lowest_layer(ws).expires_never();
    // The page sends nothing of its own on the socket; the pings' answers are what show it is still there.
    auto timeouts = websocket::stream_base::timeout::suggested(beast::role_type::server);
    timeouts.idle_timeout = state->config.socket_idle_timeout;
    timeouts.keep_alive_pings = true;
    ws.set_option(timeouts);
    ws.read_message_max(64 * 1024);
    // The page offered ours beside its token; a browser fails a handshake that selects none.
    ws.set_option(websocket::stream_base::decorator([](websocket::response_type& response) {
        response.set(http::field::sec_websocket_protocol, socket_protocol);
    }));
    auto [accept_ec] = co_await ws.async_accept(request, use_tuple);
    if (accept_ec)
        co_return;

    auto executor = co_await asio::this_coro::executor;
    auto queue = std::make_shared<OutboundChannel>(executor, client_queue_size);
    session->queue = queue;
    session->hub = state->config.hub;
    session->client = session->hub->add_client([queue](std::string text) { return queue->try_send(boost::system::error_code {}, std::move(text)); });
    queue->try_send(boost::system::error_code {}, nlohmann::json { { "kind", "hello" }, { "client", session->client } }.dump());
    state->tasks.spawn_on(executor, write_outbound(session), "socket writer");

    // The reader: waits until the page closes its socket (or the writer closes it); the page sends nothing the
    // shell acts on, since commands travel as POST requests.
    beast::flat_buffer buffer;
    while (!co_await cancelled()) {
        auto [ec, read] = co_await ws.async_read(buffer, use_tuple);
        (void)read;
        if (ec)
            break;
        buffer.clear();
    }
    session->hub->remove_client(session->client);
    queue->close(); // The writer ends at its next receive.
}

// Whether a request declares a body (which, unread, ends the connection after the answer).
bool declares_body(http::request_parser<http::empty_body> const& parser)
{
    return parser.chunked() || parser.content_length().value_or(0) > 0;
}

asio::awaitable<void> http_session(std::shared_ptr<BridgeServer::State> state, tcp::socket socket)
{
    co_await take_cancellation_as_values();
    int const descriptor = socket.native_handle();
    beast::tcp_stream stream { std::move(socket) };
    // NB: declared after the stream, so it is given up before the socket closes (see PendingConnections).
    auto pending = state->pending->admit(descriptor);
    beast::flat_buffer buffer { read_buffer_limit };
    while (!co_await cancelled()) {
        // The header comes first and alone: nothing of a body is read before the access check.
        http::request_parser<http::empty_body> head;
        head.header_limit(header_limit);
        head.body_limit(body_limit);
        stream.expires_after(pending ? state->config.header_timeout : std::chrono::milliseconds { idle_timeout });
        auto [ec, read] = co_await http::async_read_header(stream, buffer, head, use_tuple);
        (void)read;
        if (ec) {
            if (auto status = refusal_for(ec)) {
                Response refusal = json_response(RequestHeader {}, *status, http::obsolete_reason(*status));
                refusal.keep_alive(false);
                stream.expires_after(closing_timeout);
                co_await http::async_write(stream, refusal, use_tuple);
            }
            break;
        }
        auto const& header_part = head.get();
        std::string_view target { header_part.target().data(), header_part.target().size() };
        auto const path = target.substr(0, target.find_first_of("?#"));
        auto const verdict = state->rules->check(access_request(header_part, path));
        bool const has_body = declares_body(head);

        std::optional<Response> refusal;
        if (verdict == AccessVerdict::Malformed)
            refusal = json_response(header_part, http::status::bad_request, "The request repeats a header that may appear only once.");
        else if (verdict == AccessVerdict::Forbidden)
            refusal = json_response(header_part, http::status::forbidden, "Forbidden.");
        else if (verdict == AccessVerdict::Unauthenticated)
            refusal = session_refusal(header_part, http::status::unauthorized, no_session_text, no_session_kind);
        else if (verdict != AccessVerdict::Session && has_body)
            refusal = json_response(header_part, http::status::payload_too_large, "Only a page with a session may send a body.");
        if (refusal) {
            // An unread body would be taken for the next request: the connection ends with this answer.
            if (has_body)
                refusal->keep_alive(false);
            auto keep_alive = refusal->keep_alive();
            stream.expires_after(closing_timeout);
            auto [write_ec, written] = co_await http::async_write(stream, *refusal, use_tuple);
            (void)written;
            if (write_ec || !keep_alive)
                break;
            continue;
        }
        if (verdict == AccessVerdict::Session)
            pending.release();

        Request request;
        if (has_body) {
            if (beast::iequals(header(header_part, http::field::expect).value_or(""), "100-continue")) {
                http::response<http::empty_body> go_on { http::status::continue_, header_part.version() };
                stream.expires_after(idle_timeout);
                auto [continue_ec, sent] = co_await http::async_write(stream, go_on, use_tuple);
                (void)sent;
                if (continue_ec)
                    break;
            }
            http::request_parser<http::string_body> whole { std::move(head) };
            whole.body_limit(body_limit);
            stream.expires_after(idle_timeout);
            auto [body_ec, body_read] = co_await http::async_read(stream, buffer, whole, use_tuple);
            (void)body_read;
            if (body_ec) {
                if (body_ec == http::error::body_limit) {
                    Response too_large = json_response(whole.get(), http::status::payload_too_large, "The request's body is larger than 16 MiB.");
                    too_large.keep_alive(false);
                    stream.expires_after(closing_timeout);
                    co_await http::async_write(stream, too_large, use_tuple);
                }
                break;
            }
            request = whole.release();
        } else {
            request = Request { std::move(head.release().base()) };
        }

        Response response;
        if (verdict == AccessVerdict::KeyExchange) {
            response = redeem_key(*state, request);
        } else if (path == "/ipc/ws" && websocket::is_upgrade(request)) {
            co_await websocket_session(state, std::move(stream), std::move(request));
            co_return;
        } else if (path.starts_with("/ipc/")) {
            if (request.method() != http::verb::post)
                response = json_response(request, http::status::method_not_allowed, "Commands are called with POST.");
            else
                response = co_await answer_call(state, request, percent_decode(path.substr(5)));
        } else if (request.method() == http::verb::get || request.method() == http::verb::head) {
            response = serve_page(*state, request);
        } else {
            response = json_response(request, http::status::method_not_allowed, "Method not allowed.");
        }

        // Once shutdown has begun, this is the connection's last response.
        bool const closing = co_await cancelled();
        if (closing)
            response.keep_alive(false);
        auto keep_alive = response.keep_alive();
        stream.expires_after(closing ? closing_timeout : idle_timeout);
        auto [write_ec, written] = co_await http::async_write(stream, response, use_tuple);
        (void)written;
        if (write_ec || !keep_alive)
            break;
    }
    pending.release();
    boost::system::error_code ignored;
    stream.socket().shutdown(tcp::socket::shutdown_send, ignored);
}

bool out_of_descriptors(boost::system::error_code const& ec)
{
    return ec == asio::error::no_descriptors || ec == boost::system::errc::too_many_files_open_in_system || ec == asio::error::no_buffer_space
        || ec == asio::error::no_memory;
}

asio::awaitable<void> accept_loop(std::shared_ptr<BridgeServer::State> state)
{
    co_await take_cancellation_as_values();
    asio::steady_timer backoff { state->acceptor.get_executor() };
    std::chrono::milliseconds wait { 0 };
    while (state->acceptor.is_open() && !co_await cancelled()) {
        auto [ec, socket] = co_await accept_close_on_exec(state->acceptor, tcp::v4(), asio::make_strand(state->acceptor.get_executor()));
        if (ec == asio::error::operation_aborted || !state->acceptor.is_open())
            co_return;
        if (ec) {
            // Retrying at once would spin: the connection stays queued until a descriptor is free, so wait a while
            // (longer each time) and say so once per episode.
            if (wait.count() == 0)
                ward::rt::log::warn(log_target, out_of_descriptors(ec) ? "the bridge is out of file descriptors and waits before accepting again"
                                                                       : "the bridge could not accept a connection and waits before trying again",
                                    { { "error", ec.message() } });
            wait = wait.count() == 0 ? accept_backoff_first : std::min<std::chrono::milliseconds>(wait * 2, accept_backoff_last);
            backoff.expires_after(wait);
            co_await backoff.async_wait(use_tuple);
            continue;
        }
        if (wait.count() != 0) {
            ward::rt::log::info(log_target, "the bridge accepts connections again");
            wait = std::chrono::milliseconds { 0 };
        }
        auto executor = socket.get_executor();
        state->tasks.spawn_on(executor, http_session(state, std::move(socket)), "http session");
    }
}

ward::rt::ErrorOr<void> bind(tcp::acceptor& acceptor, std::uint16_t port)
{
    boost::system::error_code ec;
    tcp::endpoint endpoint { asio::ip::make_address_v4("127.0.0.1"), port };
    open_close_on_exec(acceptor, endpoint.protocol(), ec);
    // Connections of the last run may linger in TIME_WAIT on its port; they must not keep us from taking it again.
    if (!ec)
        acceptor.set_option(tcp::acceptor::reuse_address(true), ec);
    if (!ec)
        acceptor.bind(endpoint, ec);
    if (!ec)
        acceptor.listen(asio::socket_base::max_listen_connections, ec);
    if (ec) {
        boost::system::error_code ignored;
        acceptor.close(ignored);
        return std::unexpected(ward::rt::Error { fmt::format("Could not listen on 127.0.0.1:{}: {}", port, ec.message()), "bind", ec.value() });
    }
    return {};
}

} // namespace

BridgeServer::BridgeServer(std::shared_ptr<State> state)
    : m_state(std::move(state))
{
}

BridgeServer::~BridgeServer() { stop(); }

ward::rt::ErrorOr<std::unique_ptr<BridgeServer>> BridgeServer::start(asio::io_context& io, BridgeConfig config)
{
    auto state = std::make_shared<State>(io, std::move(config));
    auto bound = state->config.preferred_port ? bind(state->acceptor, state->config.preferred_port) : std::unexpected(ward::rt::Error {});
    if (!bound)
        TRY_VOID(bind(state->acceptor, 0));
    auto port = state->acceptor.local_endpoint().port();
    state->rules.emplace(port);
    state->connect_source = fmt::format("ws://127.0.0.1:{}", port);
    state->tasks.spawn_on(state->acceptor.get_executor(), accept_loop(state), "accept loop");
    return std::unique_ptr<BridgeServer>(new BridgeServer(state));
}

std::uint16_t BridgeServer::port() const { return m_state->rules->port(); }

AccessRules& BridgeServer::rules() const { return *m_state->rules; }

void BridgeServer::refuse_calls()
{
    m_state->refusing.store(true);
    asio::post(m_state->acceptor.get_executor(), [state = m_state] {
        boost::system::error_code ignored;
        state->acceptor.close(ignored);
    });
}

bool BridgeServer::shut_down(std::chrono::milliseconds grace, std::chrono::milliseconds budget)
{
    refuse_calls();
    auto const started = std::chrono::steady_clock::now();
    m_state->tasks.cancel(asio::cancellation_type::total);
    if (m_state->tasks.wait_idle(std::min(grace, budget)))
        return true;
    m_state->tasks.cancel(asio::cancellation_type::terminal);
    auto const spent = std::chrono::duration_cast<std::chrono::milliseconds>(std::chrono::steady_clock::now() - started);
    return m_state->tasks.wait_idle(std::max(budget - spent, std::chrono::milliseconds { 0 }));
}

std::size_t BridgeServer::connections() const { return m_state->tasks.active(); }

void BridgeServer::stop()
{
    refuse_calls();
    m_state->tasks.cancel(asio::cancellation_type::terminal);
}

} // namespace hostwarden::shell
