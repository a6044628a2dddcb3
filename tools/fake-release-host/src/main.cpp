// fake-release-host: serves a folder over HTTPS on 127.0.0.1, as the update origin does, with faults chosen per
// path on the command line. Tests (and a newcomer by hand) point the program's update origin at it through a
// connect-to mapping and a test CA.
//
//   fake-release-host --root DIR --cert PEM --key PEM [--port N] [--port-file FILE] [--log FILE]
//                     [--status PATH=CODE] [--no-length PATH] [--declare-length PATH=N] [--stall PATH]
//                     [--redirect PATH=LOCATION]
//
// --status answers CODE with an empty body; --no-length sends the file chunked, without Content-Length;
// --declare-length announces N bytes whatever the file holds (then sends the file and closes); --stall sends the
// head and then nothing until the client goes; --redirect answers 301 to LOCATION. Every request line goes to
// the log as "GET /path". Each option may repeat. The port is written to --port-file once it listens.

#include <arpa/inet.h>
#include <atomic>
#include <csignal>
#include <cstdio>
#include <cstring>
#include <filesystem>
#include <fstream>
#include <map>
#include <mutex>
#include <netinet/in.h>
#include <optional>
#include <openssl/err.h>
#include <openssl/ssl.h>
#include <set>
#include <sstream>
#include <string>
#include <sys/socket.h>
#include <thread>
#include <unistd.h>

namespace {

struct Options {
    std::filesystem::path root;
    std::string cert;
    std::string key;
    int port { 0 };
    std::string port_file;
    std::string log_file;
    std::map<std::string, int> status;
    std::set<std::string> no_length;
    std::map<std::string, std::string> declared_length;
    std::set<std::string> stall;
    std::map<std::string, std::string> redirect;
};

std::mutex log_mutex;

void usage()
{
    std::fprintf(stderr, "usage: fake-release-host --root DIR --cert PEM --key PEM [--port N] [--port-file FILE] [--log FILE]\n"
                         "       [--status PATH=CODE] [--no-length PATH] [--declare-length PATH=N] [--stall PATH] [--redirect PATH=LOCATION]\n");
}

bool split_pair(std::string const& text, std::string& left, std::string& right)
{
    auto equals = text.find('=');
    if (equals == std::string::npos)
        return false;
    left = text.substr(0, equals);
    right = text.substr(equals + 1);
    return true;
}

bool parse_options(int argc, char** argv, Options& options)
{
    for (int i = 1; i < argc; ++i) {
        std::string flag = argv[i];
        if (i + 1 >= argc)
            return false;
        std::string value = argv[++i];
        std::string left, right;
        if (flag == "--root")
            options.root = value;
        else if (flag == "--cert")
            options.cert = value;
        else if (flag == "--key")
            options.key = value;
        else if (flag == "--port")
            options.port = std::stoi(value);
        else if (flag == "--port-file")
            options.port_file = value;
        else if (flag == "--log")
            options.log_file = value;
        else if (flag == "--no-length")
            options.no_length.insert(value);
        else if (flag == "--stall")
            options.stall.insert(value);
        else if (flag == "--status" && split_pair(value, left, right))
            options.status[left] = std::stoi(right);
        else if (flag == "--declare-length" && split_pair(value, left, right))
            options.declared_length[left] = right;
        else if (flag == "--redirect" && split_pair(value, left, right))
            options.redirect[left] = right;
        else
            return false;
    }
    return !options.root.empty() && !options.cert.empty() && !options.key.empty();
}

bool write_all(SSL* ssl, std::string_view bytes)
{
    while (!bytes.empty()) {
        int n = SSL_write(ssl, bytes.data(), static_cast<int>(std::min<std::size_t>(bytes.size(), 16384)));
        if (n <= 0)
            return false;
        bytes.remove_prefix(static_cast<std::size_t>(n));
    }
    return true;
}

std::string reason_of(int status)
{
    switch (status) {
    case 200: return "OK";
    case 301: return "Moved Permanently";
    case 404: return "Not Found";
    case 410: return "Gone";
    case 500: return "Internal Server Error";
    case 503: return "Service Unavailable";
    default: return "Status";
    }
}

void answer_status(SSL* ssl, int status, std::string const& extra = {})
{
    write_all(ssl, "HTTP/1.1 " + std::to_string(status) + " " + reason_of(status) + "\r\nContent-Length: 0\r\nConnection: close\r\n" + extra + "\r\n");
}

// The file under the root for a request path; nothing for a path that climbs out or names no regular file.
std::optional<std::string> read_served_file(std::filesystem::path const& root, std::string const& path)
{
    std::filesystem::path relative = std::filesystem::path(path).relative_path();
    for (auto const& part : relative)
        if (part == "..")
            return std::nullopt;
    auto full = root / relative;
    std::error_code error;
    if (!std::filesystem::is_regular_file(full, error))
        return std::nullopt;
    std::ifstream in(full, std::ios::binary);
    std::ostringstream bytes;
    bytes << in.rdbuf();
    return bytes.str();
}

void serve(SSL_CTX* context, int fd, Options const& options)
{
    SSL* ssl = SSL_new(context);
    SSL_set_fd(ssl, fd);
    if (SSL_accept(ssl) == 1) {
        std::string head;
        char buffer[4096];
        while (head.find("\r\n\r\n") == std::string::npos && head.size() < 65536) {
            int n = SSL_read(ssl, buffer, sizeof buffer);
            if (n <= 0)
                break;
            head.append(buffer, static_cast<std::size_t>(n));
        }
        auto line_end = head.find("\r\n");
        std::istringstream line(head.substr(0, line_end));
        std::string method, target;
        line >> method >> target;
        auto path = target.substr(0, target.find('?'));
        if (!options.log_file.empty() && !method.empty()) {
            std::lock_guard lock(log_mutex);
            std::ofstream log(options.log_file, std::ios::app);
            log << method << " " << path << "\n";
        }
        auto body = read_served_file(options.root, path);
        if (auto status = options.status.find(path); status != options.status.end()) {
            answer_status(ssl, status->second);
        } else if (auto location = options.redirect.find(path); location != options.redirect.end()) {
            answer_status(ssl, 301, "Location: " + location->second + "\r\n");
        } else if (method != "GET" || !body) {
            answer_status(ssl, 404);
        } else if (options.stall.contains(path)) {
            write_all(ssl, "HTTP/1.1 200 OK\r\nContent-Length: " + std::to_string(body->size()) + "\r\nConnection: close\r\n\r\n");
            while (SSL_read(ssl, buffer, sizeof buffer) > 0) { } // Until the client gives up.
        } else if (options.no_length.contains(path)) {
            write_all(ssl, "HTTP/1.1 200 OK\r\nTransfer-Encoding: chunked\r\nConnection: close\r\n\r\n");
            std::string_view rest = *body;
            while (!rest.empty()) {
                auto chunk = rest.substr(0, 4096);
                char size[32];
                std::snprintf(size, sizeof size, "%zx\r\n", chunk.size());
                if (!write_all(ssl, size) || !write_all(ssl, chunk) || !write_all(ssl, "\r\n"))
                    break;
                rest.remove_prefix(chunk.size());
            }
            write_all(ssl, "0\r\n\r\n");
        } else {
            auto declared = options.declared_length.find(path);
            auto length = declared != options.declared_length.end() ? declared->second : std::to_string(body->size());
            write_all(ssl, "HTTP/1.1 200 OK\r\nContent-Length: " + length + "\r\nConnection: close\r\n\r\n");
            write_all(ssl, *body);
        }
        SSL_shutdown(ssl);
    }
    SSL_free(ssl);
    ::close(fd);
}

} // namespace

int main(int argc, char** argv)
{
    Options options;
    if (!parse_options(argc, argv, options)) {
        usage();
        return 2;
    }
    std::signal(SIGPIPE, SIG_IGN);
    SSL_CTX* context = SSL_CTX_new(TLS_server_method());
    if (!context || SSL_CTX_use_certificate_chain_file(context, options.cert.c_str()) != 1
        || SSL_CTX_use_PrivateKey_file(context, options.key.c_str(), SSL_FILETYPE_PEM) != 1) {
        std::fprintf(stderr, "fake-release-host: the certificate or key could not be loaded\n");
        return 1;
    }
    int listener = ::socket(AF_INET, SOCK_STREAM | SOCK_CLOEXEC, 0);
    int yes = 1;
    ::setsockopt(listener, SOL_SOCKET, SO_REUSEADDR, &yes, sizeof yes);
    sockaddr_in address {};
    address.sin_family = AF_INET;
    address.sin_addr.s_addr = htonl(INADDR_LOOPBACK);
    address.sin_port = htons(static_cast<std::uint16_t>(options.port));
    if (::bind(listener, reinterpret_cast<sockaddr*>(&address), sizeof address) != 0 || ::listen(listener, 64) != 0) {
        std::perror("fake-release-host: listen");
        return 1;
    }
    socklen_t length = sizeof address;
    ::getsockname(listener, reinterpret_cast<sockaddr*>(&address), &length);
    auto port = ntohs(address.sin_port);
    std::printf("listening on 127.0.0.1:%u\n", port);
    std::fflush(stdout);
    if (!options.port_file.empty()) {
        // Written whole under another name first, so a reader never sees a half-written port.
        auto temporary = options.port_file + ".tmp";
        std::ofstream(temporary) << port << "\n";
        std::filesystem::rename(temporary, options.port_file);
    }
    while (true) {
        int fd = ::accept4(listener, nullptr, nullptr, SOCK_CLOEXEC);
        if (fd < 0)
            continue;
        std::thread(serve, context, fd, std::cref(options)).detach();
    }
}
