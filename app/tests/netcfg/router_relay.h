#pragma once
// A relay between the host and a router's miniupnpd, for tests that need something to happen at the moment the
// router is sent one particular request: it sees each request before the router does, runs the armed action just
// before it hands on the first request holding every marker, and hands that one on or drops it as the action says.
// It listens in the router's namespace; the rig redirects the host's connections to the router's HTTP port to it.

#include <condition_variable>
#include <cstdint>
#include <functional>
#include <mutex>
#include <string>
#include <thread>
#include <vector>
#include <ward/rt/unique_fd.h>

namespace hostwarden::netcfg::testing {

class RouterRelay {
public:
    /// Listens on `port` of the calling thread's namespace and hands each connection on to `to_address:to_port`.
    RouterRelay(std::uint16_t port, std::string to_address, std::uint16_t to_port);
    /// Ends the listener and waits for every relayed connection to end.
    ~RouterRelay();
    RouterRelay(RouterRelay const&) = delete;
    RouterRelay& operator=(RouterRelay const&) = delete;

    /// `action` runs once, on the relay's thread, before the first request whose text holds every marker goes on;
    /// it answers whether that request goes on at all.
    void arm(std::vector<std::string> markers, std::function<bool()> action);
    /// Waits (long: it ends on the event) until the armed action ran; whether it did.
    bool wait_fired();

private:
    void accept_loop();
    void relay(ward::rt::UniqueFd client);

    ward::rt::UniqueFd m_listener;
    ward::rt::UniqueFd m_stop_read, m_stop_write;
    std::string m_to_address;
    std::uint16_t m_to_port;
    std::mutex m_guard;
    std::condition_variable m_changed;
    std::vector<std::string> m_markers;
    std::function<bool()> m_action;
    bool m_fired { false };
    std::vector<std::thread> m_connections;
    std::thread m_acceptor;
};

} // namespace hostwarden::netcfg::testing
