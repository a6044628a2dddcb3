// One "who listens on the REST port" lookup for a server's tree: four processes (the benchmark and three forked
// children) with about 100 open descriptors each (files and sockets), the listener held by the last process
// scanned. The argument is the number of other listening sockets in the network namespace (held by a process
// outside the tree), which the table read has to go through.
#include <arpa/inet.h>
#include <benchmark/benchmark.h>
#include <csignal>
#include <fcntl.h>
#include <memory>
#include <netinet/in.h>
#include <sys/resource.h>
#include <sys/socket.h>
#include <sys/wait.h>
#include <unistd.h>
#include <vector>
#include <ward/proc/socket_table.h>

using namespace ward::proc;

namespace {

constexpr int descriptors_per_process = 100;
constexpr int children = 3;

int loopback_listener(std::uint16_t& port)
{
    int fd = ::socket(AF_INET, SOCK_STREAM, 0);
    sockaddr_in address {};
    address.sin_family = AF_INET;
    address.sin_addr.s_addr = htonl(INADDR_LOOPBACK);
    socklen_t length = sizeof address;
    if (fd < 0 || ::bind(fd, reinterpret_cast<sockaddr*>(&address), length) != 0 || ::listen(fd, 4) != 0
        || ::getsockname(fd, reinterpret_cast<sockaddr*>(&address), &length) != 0)
        std::abort();
    port = ntohs(address.sin_port);
    return fd;
}

// A child that waits until the pipe's write end closes (the benchmark's end), doing nothing else.
pid_t park_child(int read_end, int write_end)
{
    pid_t pid = ::fork();
    if (pid == 0) {
        ::close(write_end);
        char byte;
        while (::read(read_end, &byte, 1) < 0) {
        }
        ::_exit(0);
    }
    return pid;
}

class BenchTree {
public:
    explicit BenchTree(int other_listeners)
    {
        int pipe_ends[2];
        if (::pipe(pipe_ends) != 0)
            std::abort();
        m_release = pipe_ends[1];
        // The noise: listeners of a process outside the tree.
        m_noise = ::fork();
        if (m_noise == 0) {
            ::close(pipe_ends[1]);
            rlimit limit {};
            ::getrlimit(RLIMIT_NOFILE, &limit);
            limit.rlim_cur = limit.rlim_max;
            ::setrlimit(RLIMIT_NOFILE, &limit);
            for (int i = 0; i < other_listeners; ++i) {
                std::uint16_t ignored = 0;
                (void)loopback_listener(ignored);
            }
            char byte;
            while (::read(pipe_ends[0], &byte, 1) < 0) {
            }
            ::_exit(0);
        }
        // What a server holds: mostly files, some sockets.
        for (int i = 0; i < descriptors_per_process - 4; ++i) {
            int fd = i % 5 == 0 ? ::socket(AF_INET, SOCK_DGRAM, 0) : ::open("/dev/null", O_RDONLY);
            if (fd < 0)
                std::abort();
            m_fds.push_back(fd);
        }
        for (int i = 0; i < children; ++i)
            m_pids.push_back(static_cast<std::uint32_t>(park_child(pipe_ends[0], pipe_ends[1])));
        ::close(pipe_ends[0]);
        // Opened after the fork: only this process holds it, and it is scanned last.
        m_listener = loopback_listener(m_port);
        m_pids.push_back(static_cast<std::uint32_t>(::getpid()));
    }
    ~BenchTree()
    {
        ::close(m_release);
        for (std::size_t i = 0; i + 1 < m_pids.size(); ++i)
            ::waitpid(static_cast<pid_t>(m_pids[i]), nullptr, 0);
        ::waitpid(m_noise, nullptr, 0);
        for (int fd : m_fds)
            ::close(fd);
        ::close(m_listener);
    }

    std::uint16_t port() const { return m_port; }
    std::vector<std::uint32_t> const& pids() const { return m_pids; }

private:
    int m_release { -1 };
    pid_t m_noise { 0 };
    int m_listener { -1 };
    std::uint16_t m_port { 0 };
    std::vector<int> m_fds;
    std::vector<std::uint32_t> m_pids;
};

void lookup_owned_by_tree(benchmark::State& state)
{
    BenchTree tree { static_cast<int>(state.range(0)) };
    for (auto _ : state) {
        auto verdict = tcp_listener_owner(tree.port(), tree.pids());
        if (verdict.kind != ListenerVerdict::Kind::OwnedByTree)
            state.SkipWithError(verdict.text.c_str());
        benchmark::DoNotOptimize(verdict);
    }
}

// The tree without the holder: every descriptor of the three children is read, and the answer is OtherOwner.
void lookup_other_owner(benchmark::State& state)
{
    BenchTree tree { static_cast<int>(state.range(0)) };
    std::vector<std::uint32_t> strangers(tree.pids().begin(), tree.pids().end() - 1);
    for (auto _ : state) {
        auto verdict = tcp_listener_owner(tree.port(), strangers);
        if (verdict.kind != ListenerVerdict::Kind::OtherOwner)
            state.SkipWithError(verdict.text.c_str());
        benchmark::DoNotOptimize(verdict);
    }
}

// The two parts alone: reading tcp and tcp6, and mapping every socket of the four processes.
void read_tcp_tables(benchmark::State& state)
{
    BenchTree tree { static_cast<int>(state.range(0)) };
    for (auto _ : state) {
        auto v4 = read_socket_table(SocketTable::Tcp);
        auto v6 = read_socket_table(SocketTable::Tcp6);
        benchmark::DoNotOptimize(v4);
        benchmark::DoNotOptimize(v6);
    }
}

void map_tree_sockets(benchmark::State& state)
{
    BenchTree tree { 0 };
    for (auto _ : state) {
        auto owners = socket_owners(tree.pids());
        benchmark::DoNotOptimize(owners);
    }
}

} // namespace

BENCHMARK(lookup_owned_by_tree)->Arg(0)->Arg(1000)->Unit(benchmark::kMicrosecond);
BENCHMARK(lookup_other_owner)->Arg(0)->Arg(1000)->Unit(benchmark::kMicrosecond);
BENCHMARK(read_tcp_tables)->Arg(0)->Arg(1000)->Unit(benchmark::kMicrosecond);
BENCHMARK(map_tree_sockets)->Unit(benchmark::kMicrosecond);
BENCHMARK_MAIN();
