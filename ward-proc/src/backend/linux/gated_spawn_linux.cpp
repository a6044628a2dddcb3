#include "backend/linux/pidfd.h"
#include "backend/linux/proc_fs.h"

#include <cassert>
#include <cerrno>
#include <csignal>
#include <cstring>
#include <fcntl.h>
#include <fmt/format.h>
#include <linux/close_range.h>
#include <sys/prctl.h>
#include <sys/syscall.h>
#include <sys/wait.h>
#include <unistd.h>
#include <ward/proc/child_exit.h>
#include <ward/proc/gated_spawn.h>
#include <ward/rt/error.h>

extern char** environ;

namespace ward::proc {

namespace {

// What the status pipe carries, each message whole in one write: {'R', pid} once the server's process waits at
// the gate, {'k', 0} once the keeper runs, or a failure record {stage, errno}.
struct FailureRecord {
    char stage;
    int error;
};

// Between fork and exec only async-signal-safe calls are allowed: no allocation, no locks, no logging.
[[noreturn]] void child_fail(int status_fd, char stage)
{
    FailureRecord record { stage, errno };
    (void)!::write(status_fd, &record, sizeof record);
    ::_exit(127);
}

// The keeper's argv, built before the fork; the server's pid is written into `pid_text` after the second fork.
struct KeeperSetup {
    char const* program { nullptr };
    char* const* argv { nullptr };
    char* status_fd_text { nullptr };
    char* pid_text { nullptr };
};

void write_decimal(char* out, long value)
{
    char digits[24];
    int n = 0;
    do {
        digits[n++] = static_cast<char>('0' + value % 10);
        value /= 10;
    } while (value > 0 && n < 23);
    while (n > 0)
        *out++ = digits[--n];
    *out = '\0';
}

struct ChildSetup {
    char const* program;
    char* const* argv;
    char* const* envp;
    char const* working_dir;
    int null_fd;
    int stdout_fd;
    int stderr_fd;
    int status_fd;
    int gate_fd;
    bool kill_on_parent_death;
    pid_t parent;
    KeeperSetup keeper;
};

[[noreturn]] void run_server(ChildSetup const& setup);

// The keeper's side of the fork: its own session (no terminal's hang-up reaches it), the server forked as its
// child, then the keeper program, which holds nothing of the launch but its status pipe until it says it runs.
[[noreturn]] void run_keeper(ChildSetup const& setup)
{
    if (::setsid() < 0)
        child_fail(setup.status_fd, 'S');
    pid_t server = ::fork();
    if (server < 0)
        child_fail(setup.status_fd, 'F');
    if (server == 0)
        run_server(setup);
    write_decimal(setup.keeper.pid_text, server);
    write_decimal(setup.keeper.status_fd_text, setup.status_fd);
    (void)::close(setup.gate_fd);
    if (::dup2(setup.null_fd, STDIN_FILENO) < 0 || ::dup2(setup.null_fd, STDOUT_FILENO) < 0 || ::dup2(setup.null_fd, STDERR_FILENO) < 0)
        child_fail(setup.status_fd, 'K');
    for (int fd : { setup.null_fd, setup.stdout_fd, setup.stderr_fd })
        if (fd > STDERR_FILENO)
            (void)::close(fd);
    // The status pipe stays open across the exec: the keeper reports on it that it runs.
    if (::fcntl(setup.status_fd, F_SETFD, 0) != 0)
        child_fail(setup.status_fd, 'K');
    char* const empty_env[] = { nullptr };
    ::execve(setup.keeper.program, setup.keeper.argv, empty_env);
    child_fail(setup.status_fd, 'K');
}

[[noreturn]] void run_child(ChildSetup const& setup)
{
    // Only the descriptors of this launch stay open. Another launch's pipes, forked in by a concurrent spawn,
    // would otherwise keep that launch's gate and status pipe from ever seeing their ends.
    unsigned keep[] = { unsigned(setup.null_fd), unsigned(setup.stdout_fd), unsigned(setup.stderr_fd), unsigned(setup.status_fd), unsigned(setup.gate_fd) };
    constexpr int kept = sizeof keep / sizeof keep[0];
    for (int i = 1; i < kept; ++i)
        for (int j = i; j > 0 && keep[j - 1] > keep[j]; --j) {
            auto t = keep[j];
            keep[j] = keep[j - 1];
            keep[j - 1] = t;
        }
    unsigned from = 3;
    for (auto fd : keep) {
        if (fd > from)
            (void)::syscall(SYS_close_range, from, fd - 1, 0U);
        if (fd + 1 > from)
            from = fd + 1;
    }
    (void)::syscall(SYS_close_range, from, ~0U, 0U);
    if (setup.keeper.program)
        run_keeper(setup);
    run_server(setup);
}

[[noreturn]] void run_server(ChildSetup const& setup)
{
    if (::setsid() < 0)
        child_fail(setup.status_fd, 'S');
    if (setup.kill_on_parent_death) {
        if (::prctl(PR_SET_PDEATHSIG, SIGKILL) != 0)
            child_fail(setup.status_fd, 'P');
        if (::getppid() != setup.parent)
            ::_exit(127); // The owner is already gone.
    }
    struct sigaction action {};
    action.sa_handler = SIG_DFL;
    for (int signal = 1; signal < NSIG; ++signal)
        (void)::sigaction(signal, &action, nullptr);
    // NB: without this the server dies on its next print once Hostwarden has closed the pipes' reading ends.
    action.sa_handler = SIG_IGN;
    (void)::sigaction(SIGPIPE, &action, nullptr);
    sigset_t empty;
    sigemptyset(&empty);
    (void)::sigprocmask(SIG_SETMASK, &empty, nullptr);
    if (::dup2(setup.null_fd, STDIN_FILENO) < 0 || ::dup2(setup.stdout_fd, STDOUT_FILENO) < 0
        || ::dup2(setup.stderr_fd, STDERR_FILENO) < 0)
        child_fail(setup.status_fd, 'D');
    if (setup.working_dir[0] != '\0' && ::chdir(setup.working_dir) != 0)
        child_fail(setup.status_fd, 'C');
    FailureRecord ready { 'R', static_cast<int>(::getpid()) };
    if (::write(setup.status_fd, &ready, sizeof ready) != static_cast<ssize_t>(sizeof ready))
        ::_exit(127);
    char go = 0;
    ssize_t n;
    do
        n = ::read(setup.gate_fd, &go, 1);
    while (n < 0 && errno == EINTR);
    if (n != 1)
        ::_exit(127); // The gate was closed without a resume: the launch was abandoned.
    ::execve(setup.program, setup.argv, setup.envp);
    child_fail(setup.status_fd, 'E');
}

// Reads one status message: 'R' or 'k', a failure record, or end of stream.
enum class Status { Ready, KeeperRuns, Failed, Closed };

Status read_status(int fd, FailureRecord& record)
{
    char buffer[sizeof(FailureRecord)] {};
    std::size_t have = 0;
    for (;;) {
        auto n = ::read(fd, buffer + have, sizeof buffer - have);
        if (n < 0 && errno == EINTR)
            continue;
        if (n <= 0)
            break;
        have += static_cast<std::size_t>(n);
        if (have == sizeof buffer)
            break;
    }
    if (have != sizeof buffer)
        return Status::Closed;
    std::memcpy(&record, buffer, sizeof record);
    if (record.stage == 'R')
        return Status::Ready;
    if (record.stage == 'k')
        return Status::KeeperRuns;
    return Status::Failed;
}

std::string stage_text(FailureRecord const& record)
{
    auto error = rt::errno_text(record.error);
    switch (record.stage) {
    case 'S': return "setsid failed: " + error;
    case 'P': return "prctl(PR_SET_PDEATHSIG) failed: " + error;
    case 'D': return "redirecting standard streams failed: " + error;
    case 'C': return "changing to the working directory failed: " + error;
    case 'F': return "forking the server under its keeper failed: " + error;
    case 'K': return "starting the keeper failed: " + error;
    default: return error;
    }
}

bool make_pipe(rt::UniqueFd& read_end, rt::UniqueFd& write_end)
{
    int fds[2];
    if (::pipe2(fds, O_CLOEXEC) != 0)
        return false;
    read_end.reset(fds[0]);
    write_end.reset(fds[1]);
    return true;
}

} // namespace

GatedChild::GatedChild(Job job)
    : m_job(std::move(job))
{
}

GatedChild::GatedChild(GatedChild&& other) noexcept
    : m_job(std::move(other.m_job))
    , m_program(std::move(other.m_program))
    , m_pid(std::exchange(other.m_pid, 0))
    , m_start_tick(other.m_start_tick)
    , m_keeper_pid(std::exchange(other.m_keeper_pid, 0))
    , m_gate(std::move(other.m_gate))
    , m_status(std::move(other.m_status))
    , m_pidfd(std::move(other.m_pidfd))
    , m_keeper_pidfd(std::move(other.m_keeper_pidfd))
    , m_stdout(std::move(other.m_stdout))
    , m_stderr(std::move(other.m_stderr))
    , m_resumed(other.m_resumed)
{
}

GatedChild::~GatedChild()
{
    if ((m_pid > 0 || m_keeper_pid > 0) && !m_resumed)
        abandon();
}

void GatedChild::abandon()
{
    // Closing the gate makes the child exit without running the program; the kill covers a child that is
    // somewhere else in its set-up. Then our child (the keeper, or the server itself) is reaped, so that no zombie
    // is left behind; a keeper reaps the server first.
    m_gate.reset();
    if (m_pidfd)
        (void)::syscall(SYS_pidfd_send_signal, m_pidfd.get(), SIGKILL, nullptr, 0U);
    else if (m_pid > 0 && m_keeper_pid == 0)
        ::kill(m_pid, SIGKILL);
    (void)reap_child_blocking(m_keeper_pid > 0 ? m_keeper_pid : m_pid);
    m_pid = 0;
    m_keeper_pid = 0;
}

void GatedChild::reap_after_failed_exec()
{
    (void)reap_child_blocking(m_keeper_pid > 0 ? m_keeper_pid : m_pid);
    m_pid = 0;
    m_keeper_pid = 0;
}

ProcResult<void> GatedChild::resume()
{
    if (m_resumed)
        return {};
    char go = 'G';
    if (::write(m_gate.get(), &go, 1) != 1) {
        auto saved = errno;
        abandon();
        return std::unexpected(ProcError::spawn_of(m_program, rt::errno_text(saved)));
    }
    m_gate.reset();
    FailureRecord record {};
    // The status pipe closes at a successful exec; a failed exec writes its record first.
    auto status = read_status(m_status.get(), record);
    m_status.reset();
    if (status == Status::Failed) {
        reap_after_failed_exec();
        m_resumed = true;
        return std::unexpected(ProcError::spawn_of(m_program, stage_text(record)));
    }
    m_resumed = true;
    return {};
}

ProcResult<GatedChild> spawn_gated(SpawnRequest request)
{
    auto const program_text = request.program.string();
    // The exec happens only after the resume; checking first means that a missing program starts nothing.
    if (::access(request.program.c_str(), X_OK) != 0)
        return std::unexpected(ProcError::spawn_of(program_text, rt::errno_text(errno)));
    // A confined run dies with its owner; a keeper exists to outlive it.
    assert(!request.keeper || request.lifetime == JobLifetime::OutlivesOwner);
    if (request.keeper && ::access(request.keeper->program.c_str(), X_OK) != 0)
        return std::unexpected(ProcError::spawn_of(program_text,
            fmt::format("its keeper {} cannot be run: {}", request.keeper->program.string(), rt::errno_text(errno))));

    auto job = Job::create(request.lifetime, request.cgroup, request.cgroup_scope);
    if (!job)
        return std::unexpected(job.error());

    // Everything the child needs is built before the fork.
    std::vector<std::string> argv_text;
    argv_text.push_back(program_text);
    for (auto& arg : request.args)
        argv_text.push_back(std::move(arg));
    std::vector<std::string> env_text;
    std::string const mark_prefix = fmt::format("{}=", Job::mark_variable);
    if (request.environment) {
        env_text = std::move(*request.environment);
    } else {
        for (char** entry = environ; entry && *entry; ++entry)
            env_text.emplace_back(*entry);
    }
    std::erase_if(env_text, [&](auto const& entry) { return entry.starts_with(mark_prefix); });
    env_text.push_back(job->mark_entry());
    std::vector<char*> argv, envp;
    for (auto& a : argv_text)
        argv.push_back(a.data());
    argv.push_back(nullptr);
    for (auto& e : env_text)
        envp.push_back(e.data());
    envp.push_back(nullptr);
    std::string working_dir = request.working_dir.string();

    // The keeper's command line: "<keeper> <status fd> <status file> <server pid>", the numbers filled in after
    // the fork into room made here.
    std::vector<std::string> keeper_text;
    std::vector<char*> keeper_argv;
    KeeperSetup keeper_setup {};
    if (request.keeper) {
        keeper_text = { request.keeper->program.string(), std::string(23, '\0'), request.keeper->status_file.string(), std::string(23, '\0') };
        for (auto& a : keeper_text)
            keeper_argv.push_back(a.data());
        keeper_argv.push_back(nullptr);
        keeper_setup = KeeperSetup { .program = keeper_text[0].c_str(), .argv = keeper_argv.data(), .status_fd_text = keeper_text[1].data(),
            .pid_text = keeper_text[3].data() };
    }

    rt::UniqueFd null_fd { ::open("/dev/null", O_RDONLY | O_CLOEXEC) };
    rt::UniqueFd out_read, out_write, err_read, err_write, status_read, status_write, gate_read, gate_write;
    if (!null_fd || !make_pipe(out_read, out_write) || !make_pipe(err_read, err_write)
        || !make_pipe(status_read, status_write) || !make_pipe(gate_read, gate_write))
        return std::unexpected(ProcError::spawn_of(program_text, rt::errno_text(errno)));

    ChildSetup setup {
        .program = argv_text[0].c_str(),
        .argv = argv.data(),
        .envp = envp.data(),
        .working_dir = working_dir.c_str(),
        .null_fd = null_fd.get(),
        .stdout_fd = out_write.get(),
        .stderr_fd = err_write.get(),
        .status_fd = status_write.get(),
        .gate_fd = gate_read.get(),
        .kill_on_parent_death = request.lifetime == JobLifetime::KillOnClose,
        .parent = ::getpid(),
        .keeper = keeper_setup,
    };
    pid_t pid = ::fork();
    if (pid < 0)
        return std::unexpected(ProcError::spawn_of(program_text, rt::errno_text(errno)));
    if (pid == 0)
        run_child(setup);

    GatedChild child { std::move(*job) };
    child.m_program = program_text;
    if (request.keeper)
        child.m_keeper_pid = pid;
    else
        child.m_pid = pid;
    child.m_gate = std::move(gate_write);
    child.m_status = std::move(status_read);
    child.m_stdout = std::move(out_read);
    child.m_stderr = std::move(err_read);
    status_write.reset();
    out_write.reset();
    err_write.reset();
    gate_read.reset();

    // The server's process waits at the gate, and the keeper (when there is one) runs.
    bool ready = false;
    bool keeper_runs = !request.keeper;
    while (!ready || !keeper_runs) {
        FailureRecord record {};
        auto status = read_status(child.m_status.get(), record);
        if (status == Status::Ready) {
            ready = true;
            child.m_pid = record.error;
            continue;
        }
        if (status == Status::KeeperRuns) {
            keeper_runs = true;
            continue;
        }
        if (ready && request.keeper)
            child.m_pidfd = os::open_pidfd(child.m_pid);
        child.abandon();
        if (status == Status::Failed)
            return std::unexpected(ProcError::spawn_of(program_text, stage_text(record)));
        return std::unexpected(ProcError::spawn("child exited before it could be supervised"));
    }
    // The server cannot be reaped before this, by us or by its keeper, so its pid cannot be reissued yet.
    child.m_pidfd = os::open_pidfd(child.m_pid);
    if (request.keeper)
        child.m_keeper_pidfd = os::open_pidfd(child.m_keeper_pid);
    auto tick = os::start_tick_of(child.m_pid);
    if (!child.m_pidfd || !tick || (request.keeper && !child.m_keeper_pidfd))
        return std::unexpected(ProcError::spawn_of(program_text, fmt::format("the new child could not be watched ({})", rt::errno_text(errno))));
    child.m_start_tick = *tick;
    if (auto placed = child.m_job.adopt_root(child.m_pid, *tick); !placed)
        return std::unexpected(placed.error());
    return child;
}

} // namespace ward::proc
