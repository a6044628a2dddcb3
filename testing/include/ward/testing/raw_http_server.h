#pragma once

// Test support: a loopback HTTP/1.1 server: records each request's head and body and answers with a scripted reply,
// or hangs, or streams a body without end. Plain sockets and one thread per connection, optionally behind TLS
// (see tls_server.h), so that nothing but the code under test speaks HTTP.

#include <arpa/inet.h>
#include <atomic>
#include <chrono>
#include <functional>
#include <mutex>
#include <netinet/in.h>
#include <optional>
#include <poll.h>
#include <string>
#include <sys/socket.h>
#include <thread>
#include <unistd.h>
#include <vector>

namespace ward::testing {

struct RecordedRequest {
    std::string head;
    std::string body;

    bool has_header_line(std::string const& line) const { return head.find("\r\n" + line + "\r\n") != std::string::npos; }
    /// The request target of the request line, e.g. "/v1/api/info".
    std::string target() const
    {
        auto first = head.find(' ');
        auto second = first == std::string::npos ? std::string::npos : head.find(' ', first + 1);
        return second == std::string::npos ? std::string {} : head.substr(first + 1, second - first - 1);
    }
};

/// What to do with one request.
struct Reply {
    std::string bytes;         // Sent as is: status line, headers and body.
    bool hang { false };       // Never answer; keep the connection open.
    std::size_t endless_body_after_head { 0 }; // >0: after `bytes` (a head), send this many bytes per chunk forever.
};

inline Reply http_reply(int status, std::string reason, std::string body, std::string extra_headers = {})
{
    return { "HTTP/1.1 " + std::to_string(status) + " " + reason + "\r\nContent-Length: " + std::to_string(body.size())
            + "\r\nConnection: close\r\n" + extra_headers + "\r\n" + body };
}

/// Whether an answer declares its body's length, or lets the closed connection end the body.
enum class BodyLength { Declared, Undeclared };

inline Reply http_ok(std::string const& body, BodyLength length = BodyLength::Declared)
{
    std::string head = "HTTP/1.1 200 OK\r\nConnection: close\r\n";
    if (length == BodyLength::Declared)
        head += "Content-Length: " + std::to_string(body.size()) + "\r\n";
    return { head + "\r\n" + body };
}

/// The byte stream of one accepted connection; plain TCP here, TLS in tls_server.h.
struct Stream {
    virtual ~Stream() = default;
    virtual long read(char* buffer, std::size_t size) = 0;
    virtual long write(char const* data, std::size_t size) = 0;
    /// Bytes already decrypted and waiting (TLS): readable without the socket being readable.
    virtual bool pending() const { return false; }
};

class RawHttpServer {
public:
    using Script = std::function<Reply(RecordedRequest const&, int index)>;
    using Wrap = std::function<std::unique_ptr<Stream>(int fd)>;

    explicit RawHttpServer(Script script, Wrap wrap = {})
        : m_script(std::move(script))
        , m_wrap(std::move(wrap))
    {
        m_listener = ::socket(AF_INET, SOCK_STREAM | SOCK_CLOEXEC, 0);
        sockaddr_in address {};
        address.sin_family = AF_INET;
        address.sin_addr.s_addr = htonl(INADDR_LOOPBACK);
        ::bind(m_listener, reinterpret_cast<sockaddr*>(&address), sizeof address);
        ::listen(m_listener, 64);
        socklen_t length = sizeof address;
        ::getsockname(m_listener, reinterpret_cast<sockaddr*>(&address), &length);
        m_port = ntohs(address.sin_port);
        m_thread = std::thread([this] { accept_loop(); });
    }

    ~RawHttpServer()
    {
        m_stopping = true;
        ::shutdown(m_listener, SHUT_RDWR);
        m_thread.join();
        for (auto& worker : m_workers)
            worker.join();
        ::close(m_listener);
    }

    std::uint16_t port() const { return m_port; }
    /// "http://127.0.0.1:<port>" followed by the path.
    std::string url(std::string const& path) const { return "http://127.0.0.1:" + std::to_string(m_port) + path; }
    std::vector<RecordedRequest> requests() const
    {
        std::lock_guard lock(m_mutex);
        return m_requests;
    }
    /// Bytes of body sent to a client that stopped reading an endless body.
    std::size_t streamed_bytes() const { return m_streamed; }

private:
    void accept_loop()
    {
        while (!m_stopping) {
            pollfd ready { m_listener, POLLIN, 0 };
            if (::poll(&ready, 1, 50) <= 0)
                continue;
            int fd = ::accept4(m_listener, nullptr, nullptr, SOCK_CLOEXEC);
            if (fd < 0)
                continue;
            m_workers.emplace_back([this, fd] { serve(fd); });
        }
    }

    struct PlainStream final : Stream {
        int fd;
        explicit PlainStream(int f) : fd(f) { }
        long read(char* buffer, std::size_t size) override { return ::recv(fd, buffer, size, 0); }
        long write(char const* data, std::size_t size) override { return ::send(fd, data, size, MSG_NOSIGNAL); }
    };

    bool wait_readable(int fd, Stream const& stream)
    {
        while (!m_stopping) {
            if (stream.pending())
                return true;
            pollfd ready { fd, POLLIN, 0 };
            int n = ::poll(&ready, 1, 50);
            if (n > 0)
                return true;
        }
        return false;
    }

    void serve(int fd)
    {
        {
            auto stream = m_wrap ? m_wrap(fd) : std::make_unique<PlainStream>(fd);
            if (stream)
                serve_stream(fd, *stream);
        }
        ::close(fd);
    }

    void serve_stream(int fd, Stream& stream)
    {
        std::string data;
        char buffer[16384];
        RecordedRequest request;
        std::size_t head_end;
        while ((head_end = data.find("\r\n\r\n")) == std::string::npos) {
            if (!wait_readable(fd, stream))
                return;
            long n = stream.read(buffer, sizeof buffer);
            if (n <= 0)
                return;
            data.append(buffer, static_cast<std::size_t>(n));
        }
        request.head = data.substr(0, head_end + 2);
        std::size_t length = 0;
        for (auto key : { "Content-Length: ", "content-length: " })
            if (auto at = request.head.find(key); at != std::string::npos)
                length = std::stoul(request.head.substr(at + 16));
        request.body = data.substr(head_end + 4);
        while (request.body.size() < length) {
            if (!wait_readable(fd, stream))
                return;
            long n = stream.read(buffer, sizeof buffer);
            if (n <= 0)
                return;
            request.body.append(buffer, static_cast<std::size_t>(n));
        }
        int index;
        {
            std::lock_guard lock(m_mutex);
            index = static_cast<int>(m_requests.size());
            m_requests.push_back(request);
        }
        auto reply = m_script(request, index);
        if (reply.hang) {
            while (!m_stopping)
                std::this_thread::sleep_for(std::chrono::milliseconds(20));
            return;
        }
        if (!write_all(stream, reply.bytes))
            return;
        if (reply.endless_body_after_head > 0) {
            std::string chunk(reply.endless_body_after_head, 'x');
            while (!m_stopping && write_all(stream, chunk))
                m_streamed += chunk.size();
        }
    }

    static bool write_all(Stream& stream, std::string const& bytes)
    {
        std::size_t sent = 0;
        while (sent < bytes.size()) {
            long n = stream.write(bytes.data() + sent, bytes.size() - sent);
            if (n <= 0)
                return false;
            sent += static_cast<std::size_t>(n);
        }
        return true;
    }

    Script m_script;
    Wrap m_wrap;
    int m_listener { -1 };
    std::uint16_t m_port { 0 };
    std::atomic<bool> m_stopping { false };
    std::atomic<std::size_t> m_streamed { 0 };
    std::thread m_thread;
    std::vector<std::thread> m_workers;
    mutable std::mutex m_mutex;
    std::vector<RecordedRequest> m_requests;
};

} // namespace ward::testing
