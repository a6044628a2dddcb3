/*
 * Passes TCP connections through to another address and lets a test step in at a chosen request.
 * One thread accepts connections, and each gets a thread of its own, which opens a second
 * connection to the target and copies bytes both ways until the target closes. The text a client
 * sends is matched against the armed markers; the thread that completes the match takes the
 * action, runs it and wakes whoever waits in wait_fired. m_guard covers the state these threads
 * share, and a byte in a pipe ends the accepting.
 */
#include "netcfg/router_relay.h"

#include <algorithm>
#include <arpa/inet.h>
#include <chrono>
#include <fcntl.h>
#include <fmt/format.h>
#include <netinet/in.h>
#include <poll.h>
#include <stdexcept>
#include <sys/socket.h>
#include <unistd.h>
#include <utility>

namespace hostwarden::netcfg::testing {

namespace {

using namespace std::chrono_literals;

void send_all(int fd, char const* data, std::size_t size)
{
    while (size > 0) {
        // MSG_NOSIGNAL turns a write to a closed connection into an error; otherwise SIGPIPE would
        // end the test program. The kernel may take only part: of 16384 bytes with 10000 taken,
        // the next round sends 6384.
        auto const sent = ::send(fd, data, size, MSG_NOSIGNAL);
        if (sent <= 0)
            return; // The other side went (a client that gave up): what it misses is the test's point.
        data += sent;
        size -= static_cast<std::size_t>(sent);
    }
}

} // namespace

RouterRelay::RouterRelay(std::uint16_t port, std::string to_address, std::uint16_t to_port)
    : m_to_address(std::move(to_address))
    , m_to_port(to_port)
{
    m_listener = ward::rt::UniqueFd { ::socket(AF_INET, SOCK_STREAM | SOCK_CLOEXEC, 0) };
    // Lets a new relay bind the port while connections of an earlier one linger in TIME_WAIT.
    int const yes = 1;
    ::setsockopt(m_listener.get(), SOL_SOCKET, SO_REUSEADDR, &yes, sizeof yes);
    sockaddr_in at {};
    at.sin_family = AF_INET;
    at.sin_port = htons(port);
    at.sin_addr.s_addr = htonl(INADDR_ANY);
    if (!m_listener || ::bind(m_listener.get(), reinterpret_cast<sockaddr const*>(&at), sizeof at) != 0 || ::listen(m_listener.get(), 64) != 0)
        throw std::runtime_error(fmt::format("the relay could not listen on port {}", port));
    int ends[2];
    if (::pipe2(ends, O_CLOEXEC) != 0)
        throw std::runtime_error("pipe2 failed");
    m_stop_read = ward::rt::UniqueFd { ends[0] };
    m_stop_write = ward::rt::UniqueFd { ends[1] };
    // Born on this thread, the acceptor and the connections' threads sit in its network namespace.
    m_acceptor = std::thread { [this] { accept_loop(); } };
}

RouterRelay::~RouterRelay()
{
    (void)::write(m_stop_write.get(), "x", 1);
    // The acceptor goes first: it alone adds to m_connections, so the loop below needs no lock.
    m_acceptor.join();
    for (auto& each : m_connections)
        each.join();
}

void RouterRelay::arm(std::vector<std::string> markers, std::function<bool()> action)
{
    std::scoped_lock hold { m_guard };
    m_markers = std::move(markers);
    m_action = std::move(action);
    m_fired = false;
}

bool RouterRelay::wait_fired()
{
    std::unique_lock hold { m_guard };
    // The predicate also catches an action that ran before this call; after 120 s without one the
    // answer is false.
    return m_changed.wait_for(hold, 120s, [&] { return m_fired; });
}

void RouterRelay::accept_loop()
{
    while (true) {
        pollfd waits[2] { { m_listener.get(), POLLIN, 0 }, { m_stop_read.get(), POLLIN, 0 } };
        if (::poll(waits, 2, -1) < 0)
            continue;
        // The byte is never read, so the pipe stays readable and a stop cannot be missed.
        if (waits[1].revents)
            return;
        ward::rt::UniqueFd client { ::accept4(m_listener.get(), nullptr, nullptr, SOCK_CLOEXEC) };
        if (!client)
            continue;
        std::scoped_lock hold { m_guard };
        m_connections.emplace_back([this, fd = std::make_shared<ward::rt::UniqueFd>(std::move(client))]() mutable { relay(std::move(*fd)); });
    }
}

void RouterRelay::relay(ward::rt::UniqueFd client)
{
    ward::rt::UniqueFd upstream { ::socket(AF_INET, SOCK_STREAM | SOCK_CLOEXEC, 0) };
    sockaddr_in to {};
    to.sin_family = AF_INET;
    to.sin_port = htons(m_to_port);
    ::inet_pton(AF_INET, m_to_address.c_str(), &to.sin_addr);
    if (!upstream || ::connect(upstream.get(), reinterpret_cast<sockaddr const*>(&to), sizeof to) != 0)
        return;
    // Gathers what the client sent over the whole connection, so a marker split between two reads
    // is still found.
    std::string seen;
    bool from_client = true, from_router = true;
    char buffer[16384];
    while (from_client || from_router) {
        // poll skips a negative descriptor; an ended side left in would report ready at once,
        // every time, and the loop would spin.
        pollfd waits[2] { { from_client ? client.get() : -1, POLLIN, 0 }, { from_router ? upstream.get() : -1, POLLIN, 0 } };
        if (::poll(waits, 2, -1) < 0)
            continue;
        if (waits[0].revents) {
            auto const got = ::recv(client.get(), buffer, sizeof buffer, 0);
            if (got <= 0) {
                // Only the sending half ends: the router's answer can still come back.
                from_client = false;
                ::shutdown(upstream.get(), SHUT_WR);
            } else {
                seen.append(buffer, static_cast<std::size_t>(got));
                std::function<bool()> action;
                {
                    std::scoped_lock hold { m_guard };
                    // Taken out under the lock, so two matching connections cannot both run it,
                    // but called after the lock is released, so a slow action does not hold up the
                    // others.
                    if (m_action && std::ranges::all_of(m_markers, [&](auto const& marker) { return seen.find(marker) != std::string::npos; }))
                        action = std::exchange(m_action, nullptr);
                }
                bool forward = true;
                if (action) {
                    forward = action();
                    std::scoped_lock hold { m_guard };
                    // Set once the action has returned, yet before its request goes on: a woken
                    // waiter cannot assume the router has that request.
                    m_fired = true;
                    m_changed.notify_all();
                }
                if (!forward)
                    return;
                send_all(upstream.get(), buffer, static_cast<std::size_t>(got));
            }
        }
        if (waits[1].revents) {
            auto const got = ::recv(upstream.get(), buffer, sizeof buffer, 0);
            if (got <= 0) {
                from_router = false;
                ::shutdown(client.get(), SHUT_WR);
                // With the router gone nobody is left to answer the client, so both directions
                // end.
                from_client = false;
            } else {
                send_all(client.get(), buffer, static_cast<std::size_t>(got));
            }
        }
    }
}

} // namespace hostwarden::netcfg::testing
