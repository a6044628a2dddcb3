// One "who listens on the REST port" lookup for a server's tree: four processes (the benchmark and three forked
// children) with about 100 open descriptors each (files and sockets), the listener held by the last process
// scanned. The argument is the number of other listening sockets in the network namespace (held by a process
// outside the tree), which the table read has to go through.
//
// Then what the REST client's listener proof costs per request: the proof alone over a real job, first made
// (`first_proof_over_a_job`: the kernel's listeners of the port, the job's likely members, the root's descriptors)
// and as every later request meets it (`proof_over_a_job`: the kernel's listeners of the port, the same socket
// and tree), and one loopback GET to a server in that job with and without the proof asked on its connection.
// `ask_listeners_of_port` is the kernel query alone, beside `read_tcp_tables`, what it replaces.
#include <arpa/inet.h>
#include <benchmark/benchmark.h>
#include <csignal>
#include <fcntl.h>
#include <memory>
#include <optional>
#include <string>
#include <netinet/in.h>
#include <sys/resource.h>
#include <sys/socket.h>
#include <sys/wait.h>
#include <unistd.h>
#include <vector>
#include <ward/proc/job.h>
#include <ward/proc/rest_listener_proof.h>
#include <ward/proc/socket_table.h>
#include <ward/proc/tcp_listeners.h>
#include <ward/rt/http/exchange.h>
#include "backend/linux/proc_fs.h"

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

// A job of one process, its root, which answers every HTTP request on a loopback listener with 200 "{}".
class BenchServerJob {
public:
    explicit BenchServerJob(int other_listeners)
        : m_noise(other_listeners)
    {
        auto job = Job::create(JobLifetime::KillOnClose, CgroupUse::Auto);
        if (!job)
            std::abort();
        m_job.emplace(std::move(*job));
        int listener = loopback_listener(m_port);
        m_root = ::fork();
        if (m_root == 0) {
            ::setsid();
            for (;;) {
                int connection = ::accept(listener, nullptr, nullptr);
                if (connection < 0)
                    continue;
                char buffer[4096];
                std::string head;
                while (head.find("\r\n\r\n") == std::string::npos) {
                    auto got = ::read(connection, buffer, sizeof buffer);
                    if (got <= 0)
                        break;
                    head.append(buffer, static_cast<std::size_t>(got));
                }
                constexpr char reply[] = "HTTP/1.1 200 OK\r\nContent-Length: 2\r\nConnection: close\r\n\r\n{}";
                if (!head.empty())
                    (void)!::write(connection, reply, sizeof reply - 1);
                // Reset rather than closed: thousands of TIME_WAIT entries would swell the tables every other
                // benchmark reads, which real probes (one every few seconds) never do.
                linger reset { 1, 0 };
                ::setsockopt(connection, SOL_SOCKET, SO_LINGER, &reset, sizeof reset);
                ::close(connection);
            }
        }
        ::close(listener); // Only the job's root holds it.
        auto tick = os::start_tick_of(m_root);
        if (!tick || !m_job->adopt_root(m_root, *tick))
            std::abort();
        reset_tree();
    }

    void reset_tree()
    {
        m_proof.set_tree([this] {
            auto members = m_job->members();
            if (!members)
                return ward::core::CoreErrorOr<std::vector<std::uint32_t>> { ward::core::fail(ward::core::CoreError::proc("the job could not be scanned")) };
            return ward::core::CoreErrorOr<std::vector<std::uint32_t>> { std::vector<std::uint32_t>(members->begin(), members->end()) };
        }, [this] {
            auto members = m_job->likely_members();
            return ward::core::CoreErrorOr<std::vector<std::uint32_t>> { std::vector<std::uint32_t>(members.begin(), members.end()) };
        });
    }
    ~BenchServerJob()
    {
        ::kill(m_root, SIGKILL);
        ::waitpid(m_root, nullptr, 0);
    }

    std::uint16_t port() const { return m_port; }
    TreeListenerProof& proof() { return m_proof; }

private:
    BenchTree m_noise; // Only its other listeners matter here.
    std::optional<Job> m_job;
    pid_t m_root { 0 };
    std::uint16_t m_port { 0 };
    TreeListenerProof m_proof { "bench" };
};

// `fresh`: a new tree before each proof, so nothing is reused and the whole judgement is made.
void prove_over_a_job(benchmark::State& state, bool fresh)
{
    BenchServerJob server { static_cast<int>(state.range(0)) };
    for (auto _ : state) {
        if (fresh) {
            state.PauseTiming();
            server.reset_tree();
            state.ResumeTiming();
        }
        auto verdict = server.proof().prove(server.port());
        if (verdict.kind != ward::core::RestListenerVerdict::Kind::Proven)
            state.SkipWithError(verdict.text.c_str());
        benchmark::DoNotOptimize(verdict);
    }
}

void proof_over_a_job(benchmark::State& state) { prove_over_a_job(state, false); }
void first_proof_over_a_job(benchmark::State& state) { prove_over_a_job(state, true); }

void ask_listeners_of_port(benchmark::State& state)
{
    BenchTree tree { static_cast<int>(state.range(0)) };
    for (auto _ : state) {
        auto listeners = tcp_listeners_on(tree.port());
        if (!listeners || listeners->size() != 1)
            state.SkipWithError("the tree's one listener was not listed");
        benchmark::DoNotOptimize(listeners);
    }
}

void loopback_get(benchmark::State& state, bool proven)
{
    BenchServerJob server { static_cast<int>(state.range(0)) };
    ward::rt::http::Request request;
    request.url = "http://127.0.0.1:" + std::to_string(server.port()) + "/v1/api/info";
    request.route.schemes = ward::rt::http::Schemes::Http;
    request.route.proxy = ward::rt::http::Proxy::Never;
    request.body_cap = 1048576;
    request.headers.push_back("Authorization: Basic YWRtaW46YmVuY2g=");
    if (proven)
        request.vet_connection = [&server](ward::rt::http::Connection const&) -> std::optional<std::string> {
            auto verdict = server.proof().prove(server.port());
            if (verdict.kind == ward::core::RestListenerVerdict::Kind::Proven)
                return std::nullopt;
            return verdict.text;
        };
    for (auto _ : state) {
        auto outcome = ward::rt::http::perform(request);
        if (!outcome || outcome->status != 200)
            state.SkipWithError(outcome ? "not 200" : outcome.error().text.c_str());
        benchmark::DoNotOptimize(outcome);
    }
}

void get_without_proof(benchmark::State& state) { loopback_get(state, false); }
void get_with_proof(benchmark::State& state) { loopback_get(state, true); }

} // namespace

BENCHMARK(proof_over_a_job)->Arg(0)->Arg(1000)->Unit(benchmark::kMicrosecond);
BENCHMARK(first_proof_over_a_job)->Arg(0)->Arg(1000)->Unit(benchmark::kMicrosecond);
BENCHMARK(ask_listeners_of_port)->Arg(0)->Arg(1000)->Unit(benchmark::kMicrosecond);
BENCHMARK(get_without_proof)->Arg(0)->Arg(1000)->Unit(benchmark::kMicrosecond);
BENCHMARK(get_with_proof)->Arg(0)->Arg(1000)->Unit(benchmark::kMicrosecond);
BENCHMARK(lookup_owned_by_tree)->Arg(0)->Arg(1000)->Unit(benchmark::kMicrosecond);
BENCHMARK(lookup_other_owner)->Arg(0)->Arg(1000)->Unit(benchmark::kMicrosecond);
BENCHMARK(read_tcp_tables)->Arg(0)->Arg(1000)->Unit(benchmark::kMicrosecond);
BENCHMARK(map_tree_sockets)->Unit(benchmark::kMicrosecond);
BENCHMARK_MAIN();
