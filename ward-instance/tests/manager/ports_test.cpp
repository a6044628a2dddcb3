#include <ward/instance/manager/ports.h>

#include <arpa/inet.h>
#include <gtest/gtest.h>
#include <netinet/in.h>
#include <optional>
#include <stdexcept>
#include <string>
#include <sys/socket.h>
#include <unistd.h>
#include <ward/rt/unique_fd.h>
#include <ward/testing/held_port.h>

namespace ward::instance::ports_tests {
namespace {

using ward::testing::HeldTcpPort;
using ward::testing::HeldUdpPort;

/// A socket on 127.0.0.1 that the test holds, with the port the kernel gave it.
struct Held {
    rt::UniqueFd fd;
    std::uint16_t port { 0 };
};

enum class Kind { Udp, TcpListener };

sockaddr_in loopback(std::uint16_t port)
{
    sockaddr_in address {};
    address.sin_family = AF_INET;
    address.sin_port = htons(port);
    address.sin_addr.s_addr = htonl(INADDR_LOOPBACK);
    return address;
}

/// Whether a listener sets SO_REUSEADDR, as servers do so that they can restart onto their port at once.
enum class Reuse { No, Yes };

Held hold(Kind kind, std::uint16_t port = 0, Reuse reuse = Reuse::No)
{
    rt::UniqueFd fd { ::socket(AF_INET, kind == Kind::Udp ? SOCK_DGRAM : SOCK_STREAM, 0) };
    EXPECT_TRUE(fd);
    if (reuse == Reuse::Yes) {
        int const on = 1;
        EXPECT_EQ(::setsockopt(fd.get(), SOL_SOCKET, SO_REUSEADDR, &on, sizeof on), 0);
    }
    auto address = loopback(port);
    EXPECT_EQ(::bind(fd.get(), reinterpret_cast<sockaddr*>(&address), sizeof address), 0);
    if (kind == Kind::TcpListener) {
        EXPECT_EQ(::listen(fd.get(), 1), 0);
    }
    socklen_t length = sizeof address;
    ::getsockname(fd.get(), reinterpret_cast<sockaddr*>(&address), &length);
    return { std::move(fd), ntohs(address.sin_port) };
}

enum class Which { Game, Query, Rest };

/// The socket on the port under test, and for a TCP listener on the game or query number that number's UDP port,
/// held free for the check (see HeldUdpPort), so that the datagram check must pass.
struct Holder {
    Held socket;
    std::optional<HeldUdpPort> udp;
};

Holder holder_for(Which which, Kind kind)
{
    if (which == Which::Rest || kind == Kind::Udp)
        return { hold(kind), std::nullopt };
    for (int attempt = 0; attempt < 64; ++attempt) {
        auto listener = hold(Kind::TcpListener);
        if (auto udp = HeldUdpPort::on(listener.port))
            return { std::move(listener), std::move(udp) };
    }
    throw std::runtime_error("no TCP listener whose number is free over UDP");
}

TEST(EnsurePortsFree, refuses_the_first_held_port_with_its_label_and_protocol)
{
    struct Case {
        Which which;
        Kind holder;
        std::optional<std::string> refusal; // Nothing: the start may go on.
    };
    Case const cases[] {
        { Which::Game, Kind::Udp, "({port} (game, UDP) is already in use (Address already in use)" },
        { Which::Query, Kind::Udp, "({port} (query, UDP) is already in use (Address already in use)" },
        { Which::Rest, Kind::TcpListener, "({port} (REST, TCP) is already in use (Address already in use)" },
        // The game and query checks are datagram binds: a TCP listener on those numbers does not hold them.
        { Which::Game, Kind::TcpListener, std::nullopt },
        { Which::Query, Kind::TcpListener, std::nullopt },
    };
    for (auto const& c : cases) {
        // The other ports are free for the check and held so that nobody takes them before it runs.
        HeldUdpPort game;
        HeldUdpPort query;
        HeldTcpPort rest;
        auto held = holder_for(c.which, c.holder);
        core::PortAssignment ports { game.port(), query.port(), rest.port() };
        (c.which == Which::Game ? ports.game : c.which == Which::Query ? ports.query : ports.rest) = held.socket.port;
        auto const result = ensure_ports_free(ports);
        if (!c.refusal) {
            EXPECT_TRUE(result) << result.error().text();
            continue;
        }
        ASSERT_FALSE(result) << held.socket.port;
        EXPECT_TRUE(result.error().is(core::CoreErrorKind::InvalidSpec));
        auto expected = *c.refusal;
        expected.replace(expected.find("({port}"), 7, "refusing to start: port " + std::to_string(held.socket.port));
        auto const port = std::to_string(held.socket.port);
        auto const ss = c.which == Which::Rest ? "-ltnp" : "-lunp";
        EXPECT_EQ(result.error().message(),
            expected + "; stop the program that holds it (\"ss " + ss + " 'sport = :" + port + "'\" names it), then start this server again");
    }
}

TEST(EnsurePortsFree, free_ports_pass_and_are_free_again_afterwards)
{
    HeldUdpPort game;
    HeldUdpPort query;
    HeldTcpPort rest;
    core::PortAssignment const ports { game.port(), query.port(), rest.port() };
    ASSERT_TRUE(ensure_ports_free(ports));
    // The probe sockets are gone: the server can take every port (its REST listener sets SO_REUSEADDR).
    auto game_socket = hold(Kind::Udp, ports.game);
    auto query_socket = hold(Kind::Udp, ports.query);
    auto rest_socket = hold(Kind::TcpListener, ports.rest, Reuse::Yes);
    EXPECT_EQ(game_socket.port, ports.game);
    EXPECT_EQ(query_socket.port, ports.query);
    EXPECT_EQ(rest_socket.port, ports.rest);
}

TEST(EnsurePortsFree, a_game_port_held_stops_before_the_later_ports_are_checked)
{
    auto game = hold(Kind::Udp);
    auto query = hold(Kind::Udp);
    auto rest = hold(Kind::TcpListener);
    auto const result = ensure_ports_free({ game.port, query.port, rest.port });
    ASSERT_FALSE(result);
    EXPECT_NE(result.error().message().find("(game, UDP)"), std::string::npos) << result.error().message();
}

TEST(EnsurePortsFree, a_rest_port_left_in_time_wait_by_a_closed_connection_is_free)
{
    // The side that closes first keeps the port in TIME_WAIT: here the accepted end, as a stopped server's would.
    // NB: Linux lets a bind share a port with a TIME_WAIT socket only when both set SO_REUSEADDR.
    HeldTcpPort held; // Between the listener's close and the check, nobody else takes the port.
    auto const port = held.port();
    {
        auto listener = hold(Kind::TcpListener, port, Reuse::Yes);
        rt::UniqueFd client { ::socket(AF_INET, SOCK_STREAM, 0) };
        auto address = loopback(port);
        ASSERT_EQ(::connect(client.get(), reinterpret_cast<sockaddr*>(&address), sizeof address), 0);
        rt::UniqueFd accepted { ::accept(listener.fd.get(), nullptr, nullptr) };
        ASSERT_TRUE(accepted);
        accepted.reset();
        client.reset();
    }
    EXPECT_TRUE(check_rest_port_free(port));
}

TEST(EnsurePortsFree, a_rest_listener_that_shares_the_port_with_reuse_still_holds_it)
{
    auto listener = hold(Kind::TcpListener, 0, Reuse::Yes);
    auto const result = check_rest_port_free(listener.port);
    ASSERT_FALSE(result);
    EXPECT_NE(result.error().message().find("(REST, TCP) is already in use"), std::string::npos) << result.error().message();
}

} // namespace
} // namespace ward::instance::ports_tests
