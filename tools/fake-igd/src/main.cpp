// fake-igd: a UPnP Internet Gateway Device for tests, run inside a network namespace of its own. SSDP searches
// on 239.255.255.250:1900 are answered with the description's address; the description and the SOAP control URL
// are served over HTTP on an ephemeral port; `GET /state` shows what the gateway holds. See README.md.

#include "gateway.h"

#include <boost/asio/as_tuple.hpp>
#include <boost/asio/co_spawn.hpp>
#include <boost/asio/detached.hpp>
#include <boost/asio/io_context.hpp>
#include <boost/asio/ip/multicast.hpp>
#include <boost/asio/ip/tcp.hpp>
#include <boost/asio/ip/udp.hpp>
#include <boost/asio/use_awaitable.hpp>
#include <boost/beast/core/flat_buffer.hpp>
#include <boost/beast/http.hpp>
#include <cstdio>
#include <iostream>
#include <string_view>

namespace asio = boost::asio;
namespace http = boost::beast::http;
using asio::ip::tcp;
using asio::ip::udp;

namespace {

// One io_context thread does all the work here. main opens the HTTP listener first because the
// address sent in search replies contains its kernel-chosen port, then starts two endless
// coroutines: one answers SSDP datagrams, the other accepts connections and starts a further
// coroutine for each. A connection carries a single request, which handle turns into a response,
// passing SOAP posts on to the one Gateway. That Gateway lives in main and is shared by reference,
// so it has to stay alive while io.run() is running.
constexpr std::string_view ssdp_group = "239.255.255.250";
constexpr std::uint16_t ssdp_port = 1900;

// The host only goes into the advertised URL; both sockets bind to every IPv4 address whatever it
// says.
struct Options {
    fake_igd::Faults faults;
    std::string host { "127.0.0.1" };
};

std::optional<Options> parse_options(int argc, char** argv)
{
    Options options;
    for (int i = 1; i < argc; ++i) {
        std::string_view const arg { argv[i] };
        // Matches the full name followed by '=': "--refuse-unmap=80" has '=' at index 14 and
        // yields "80". A bare "--host" yields nothing and ends up as an unknown option, while
        // "--host=" yields an empty string.
        auto value = [&](std::string_view name) -> std::optional<std::string> {
            if (arg.starts_with(name) && arg.size() > name.size() && arg[name.size()] == '=')
                return std::string { arg.substr(name.size() + 1) };
            return std::nullopt;
        };
        auto port = [](std::string const& text) { return static_cast<std::uint16_t>(std::stoul(text)); };
        if (arg == "--silent")
            options.faults.silent = true;
        else if (auto host = value("--host"))
            options.host = *host;
        else if (auto refused = value("--refuse-map"))
            options.faults.refused_maps.insert(port(*refused));
        else if (auto refused = value("--refuse-unmap"); refused && *refused == "all")
            options.faults.refuse_every_unmap = true;
        else if (refused)
            options.faults.refused_unmaps.insert(port(*refused));
        else {
            std::cerr << "fake-igd: unknown option " << arg << "\n";
            return std::nullopt;
        }
    }
    return options;
}

constexpr std::string_view root_udn = "uuid:5d3c2e1a-0f4b-4a7e-9c61-fa6e1d000001";

// The search target of an M-SEARCH we answer, or nothing for one that is not for a gateway (or this device by name).
std::optional<std::string> answered_target(std::string_view request)
{
    // The multicast group also carries NOTIFY announcements from other devices, which are dropped
    // here.
    if (!request.starts_with("M-SEARCH"))
        return std::nullopt;
    // The leading newline matters: without it the search would hit the "ST:" inside a "HOST:"
    // header. Adding 4 to the position then skips the newline and "ST:".
    auto const at = request.find("\nST:") != std::string_view::npos ? request.find("\nST:") : request.find("\nst:");
    if (at == std::string_view::npos)
        return std::nullopt;
    auto target = request.substr(at + 4);
    target = target.substr(0, target.find('\r'));
    while (!target.empty() && target.front() == ' ')
        target.remove_prefix(1);
    // Targets must match exactly. A search for everything gets a single reply that names the
    // gateway device type; the other targets are echoed back as they came.
    for (std::string_view wanted : std::initializer_list<std::string_view> { "urn:schemas-upnp-org:device:InternetGatewayDevice:1", "urn:schemas-upnp-org:service:WANIPConnection:1",
                                     "upnp:rootdevice", "ssdp:all", root_udn })
        if (target == wanted)
            return std::string { target == "ssdp:all" ? "urn:schemas-upnp-org:device:InternetGatewayDevice:1" : target };
    return std::nullopt;
}

asio::awaitable<void> answer_searches(udp::socket socket, std::string location, bool silent)
{
    std::array<char, 2048> buffer {};
    for (;;) {
        udp::endpoint from;
        auto const got = co_await socket.async_receive_from(asio::buffer(buffer), from, asio::use_awaitable);
        // The view covers just the bytes received, as the buffer is reused and may hold the tail
        // of a longer datagram. The target comes back as its own string.
        auto const target = answered_target({ buffer.data(), got });
        // Silence affects discovery alone: datagrams are still read and discarded, and HTTP goes
        // on being served.
        if (!target || silent)
            continue;
        // The USN is the device's uuid, "::" and the target, as in "uuid:…::upnp:rootdevice"; a
        // search for the uuid itself gets the uuid alone. The string stays in the coroutine frame
        // until the send completes.
        auto const reply = "HTTP/1.1 200 OK\r\nCACHE-CONTROL: max-age=120\r\nEXT:\r\nLOCATION: " + location + "\r\nSERVER: fake-igd UPnP/1.1\r\nST: " + *target
            + "\r\nUSN: " + std::string { root_udn } + (*target == root_udn ? std::string {} : "::" + *target) + "\r\n\r\n";
        co_await socket.async_send_to(asio::buffer(reply), from, asio::use_awaitable);
    }
}

http::response<http::string_body> handle(fake_igd::Gateway& gateway, http::request<http::string_body> const& request)
{
    http::response<http::string_body> response { http::status::ok, request.version() };
    response.set(http::field::server, "fake-igd");
    // Matches serve_connection, which reads one request and then shuts down its sending side.
    response.keep_alive(false);
    auto const target = std::string { request.target() };
    if (request.method() == http::verb::get && target == "/rootDesc.xml") {
        response.set(http::field::content_type, "text/xml; charset=\"utf-8\"");
        response.body() = fake_igd::root_description();
    } else if (request.method() == http::verb::get && target == "/state") {
        response.set(http::field::content_type, "application/json");
        response.body() = gateway.state().dump();
    } else if (request.method() == http::verb::post && target == "/ctl/IPConn") {
        // A header ending in #AddPortMapping" is cut after '#', and the loop then removes the
        // closing quote, leaving AddPortMapping. Without a header the action is empty.
        std::string action { request[http::field::soapaction] };
        if (auto hash = action.find('#'); hash != std::string::npos)
            action = action.substr(hash + 1);
        while (!action.empty() && (action.back() == '"' || action.back() == ' '))
            action.pop_back();
        auto const answer = gateway.soap(action, request.body());
        response.result(static_cast<http::status>(answer.status));
        response.set(http::field::content_type, "text/xml; charset=\"utf-8\"");
        response.body() = answer.body;
    } else {
        response.result(http::status::not_found);
    }
    // Sets Content-Length from the body, so it has to follow every branch that fills one.
    response.prepare_payload();
    return response;
}

asio::awaitable<void> serve_connection(tcp::socket socket, fake_igd::Gateway& gateway)
{
    boost::beast::flat_buffer buffer;
    http::request<http::string_body> request;
    // as_tuple returns errors as values instead of throwing, so a client that leaves early simply
    // ends this coroutine.
    auto [read_error, read] = co_await http::async_read(socket, buffer, request, asio::as_tuple(asio::use_awaitable));
    (void)read;
    if (read_error)
        co_return;
    auto response = handle(gateway, request);
    auto [write_error, written] = co_await http::async_write(socket, response, asio::as_tuple(asio::use_awaitable));
    (void)write_error;
    (void)written;
    boost::system::error_code ignored;
    socket.shutdown(tcp::socket::shutdown_send, ignored);
}

asio::awaitable<void> accept_connections(tcp::acceptor acceptor, fake_igd::Gateway& gateway)
{
    for (;;) {
        auto socket = co_await acceptor.async_accept(asio::use_awaitable);
        // The connection is not awaited, so a slow client does not hold up the next accept.
        asio::co_spawn(acceptor.get_executor(), serve_connection(std::move(socket), gateway), asio::detached);
    }
}

} // namespace

int main(int argc, char** argv)
{
    auto options = parse_options(argc, argv);
    if (!options)
        return 2;
    asio::io_context io;
    fake_igd::Gateway gateway { options->faults };

    // Port 0 lets the kernel pick a free port. The constructor also binds and listens, so the port
    // can be read back and is reachable before it is advertised.
    tcp::acceptor acceptor { io, tcp::endpoint { tcp::v4(), 0 } };
    auto const http_port = acceptor.local_endpoint().port();

    udp::socket ssdp { io };
    ssdp.open(udp::v4());
    // Has to be set before bind to have any effect on sharing the port.
    ssdp.set_option(udp::socket::reuse_address(true));
    ssdp.bind(udp::endpoint { udp::v4(), ssdp_port });
    ssdp.set_option(asio::ip::multicast::join_group(asio::ip::make_address_v4(std::string { ssdp_group })));

    auto const location = "http://" + options->host + ":" + std::to_string(http_port) + "/rootDesc.xml";
    asio::co_spawn(io, answer_searches(std::move(ssdp), location, options->faults.silent), asio::detached);
    asio::co_spawn(io, accept_connections(std::move(acceptor), gateway), asio::detached);
    // Printed once both sockets are bound, so whoever waits for this line can search or connect at
    // once; the kernel queues what arrives before io.run(). The flush is needed because stdout is
    // block-buffered when it is a pipe.
    std::printf("fake-igd ready http=%u\n", static_cast<unsigned>(http_port));
    std::fflush(stdout);
    io.run();
    return 0;
}
