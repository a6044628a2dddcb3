/*
 * The constructor binds a port picked by the system, starts listening and then launches one worker
 * thread, so a client may connect as soon as the object exists. The worker takes connections one
 * after another, records each path under the mutex and sends the handler's bytes unchanged.
 * Destruction wakes the worker by shutting down the listening socket and then joins it.
 */
#pragma once

// A tiny HTTP server on 127.0.0.1 for tests: each connection gets the raw response the handler builds for the
// request's path, then the connection closes.

#include <arpa/inet.h>
#include <atomic>
#include <functional>
#include <mutex>
#include <netinet/in.h>
#include <string>
#include <sys/socket.h>
#include <thread>
#include <unistd.h>
#include <vector>

namespace ward::steam::testing {

// The handler runs on the worker thread, so state it shares with the test needs its own
// synchronisation.
class LoopbackServer {
public:
    using Handler = std::function<std::string(std::string const& path)>;

    explicit LoopbackServer(Handler handler)
        : m_handler(std::move(handler))
    {
        m_listen = ::socket(AF_INET, SOCK_STREAM | SOCK_CLOEXEC, 0);
        sockaddr_in address {};
        address.sin_family = AF_INET;
        address.sin_addr.s_addr = htonl(INADDR_LOOPBACK);
        ::bind(m_listen, reinterpret_cast<sockaddr*>(&address), sizeof address);
        ::listen(m_listen, 16);
        // The port was left at 0, which asks the system for a free one; it has to be read back
        // before url() can be used.
        socklen_t length = sizeof address;
        ::getsockname(m_listen, reinterpret_cast<sockaddr*>(&address), &length);
        m_port = ntohs(address.sin_port);
        m_thread = std::thread([this] { serve(); });
    }
    ~LoopbackServer()
    {
        // The flag is set before the shutdown, which makes a blocked accept4 fail so that serve()
        // returns. The join must follow, as the worker uses the members.
        m_stopping = true;
        ::shutdown(m_listen, SHUT_RDWR);
        ::close(m_listen);
        m_thread.join();
    }

    std::string url(std::string const& path) const { return "http://127.0.0.1:" + std::to_string(m_port) + path; }
    std::vector<std::string> paths() const
    {
        std::lock_guard lock { m_mutex };
        return m_paths;
    }

    // Without a declared length, only the closing connection tells the client where the body ends.
    static std::string ok(std::string const& body, bool declare_length = true)
    {
        std::string head = "HTTP/1.1 200 OK\r\nConnection: close\r\n";
        if (declare_length)
            head += "Content-Length: " + std::to_string(body.size()) + "\r\n";
        return head + "\r\n" + body;
    }

private:
    void serve()
    {
        while (!m_stopping) {
            int client = ::accept4(m_listen, nullptr, nullptr, SOCK_CLOEXEC);
            if (client < 0)
                return;
            std::string request;
            char buffer[4096];
            // A request can arrive in pieces, so reading goes on until the blank line that ends
            // the headers.
            while (request.find("\r\n\r\n") == std::string::npos) {
                auto n = ::recv(client, buffer, sizeof buffer, 0);
                if (n <= 0)
                    break;
                request.append(buffer, static_cast<std::size_t>(n));
            }
            auto first_space = request.find(' ');
            auto second_space = request.find(' ', first_space + 1);
            // For "GET /a.tar HTTP/1.1" the spaces are at 3 and 10, so 6 characters from position
            // 4 give "/a.tar".
            std::string path = first_space == std::string::npos ? "" : request.substr(first_space + 1, second_space - first_space - 1);
            {
                std::lock_guard lock { m_mutex };
                m_paths.push_back(path);
            }
            auto response = m_handler(path);
            // send may accept only part of the data. MSG_NOSIGNAL turns a client that hung up into
            // an error return instead of a SIGPIPE that would end the test program.
            for (std::size_t sent = 0; sent < response.size();) {
                auto n = ::send(client, response.data() + sent, response.size() - sent, MSG_NOSIGNAL);
                if (n <= 0)
                    break;
                sent += static_cast<std::size_t>(n);
            }
            ::shutdown(client, SHUT_WR);
            // Waits for the client to close. Closing with unread bytes could reset the connection
            // and lose the end of the response.
            while (::recv(client, buffer, sizeof buffer, 0) > 0) {
            }
            ::close(client);
        }
    }

    Handler m_handler;
    int m_listen { -1 };
    unsigned short m_port { 0 };
    std::atomic<bool> m_stopping { false };
    // Mutable so that the const paths() can lock it.
    mutable std::mutex m_mutex;
    std::vector<std::string> m_paths;
    std::thread m_thread;
};

} // namespace ward::steam::testing
