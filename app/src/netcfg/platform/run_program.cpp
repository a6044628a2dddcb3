#include "run_program.h"

#include <array>
#include <cerrno>
#include <fcntl.h>
#include <fmt/format.h>
#include <poll.h>
#include <signal.h>
#include <spawn.h>
#include <sys/wait.h>
#include <unistd.h>
#include <ward/rt/child_descriptors.h>
#include <ward/rt/unique_fd.h>

extern char** environ;

namespace hostwarden::netcfg {

namespace {

struct Pipe {
    ward::rt::UniqueFd read;
    ward::rt::UniqueFd write;
};

ward::rt::ErrorOr<Pipe> make_pipe()
{
    std::array<int, 2> ends {};
    if (::pipe2(ends.data(), O_CLOEXEC) != 0)
        return std::unexpected(ward::rt::Error::from_syscall("pipe2", errno));
    return Pipe { ward::rt::UniqueFd { ends[0] }, ward::rt::UniqueFd { ends[1] } };
}

// Writes the input and drains both outputs together, so neither side can fill a pipe and stall the other.
void exchange(ward::rt::UniqueFd& in, ward::rt::UniqueFd& out, ward::rt::UniqueFd& err, std::string const& input, ProgramRun& run)
{
    std::size_t written = 0;
    if (input.empty())
        in.reset();
    std::array<char, 4096> buffer {};
    while (in || out || err) {
        std::array<pollfd, 3> watched { pollfd { in.get(), POLLOUT, 0 }, pollfd { out.get(), POLLIN, 0 }, pollfd { err.get(), POLLIN, 0 } };
        if (::poll(watched.data(), watched.size(), -1) < 0) {
            if (errno == EINTR)
                continue;
            return;
        }
        if (in && (watched[0].revents & (POLLOUT | POLLERR | POLLHUP))) {
            auto const sent = ::write(in.get(), input.data() + written, input.size() - written);
            if (sent > 0)
                written += static_cast<std::size_t>(sent);
            if (sent <= 0 || written == input.size())
                in.reset();
        }
        auto drain = [&](ward::rt::UniqueFd& fd, short revents, std::string& into) {
            if (!fd || !(revents & (POLLIN | POLLERR | POLLHUP)))
                return;
            auto const got = ::read(fd.get(), buffer.data(), buffer.size());
            if (got > 0)
                into.append(buffer.data(), static_cast<std::size_t>(got));
            else if (got == 0 || errno != EINTR)
                fd.reset();
        };
        drain(out, watched[1].revents, run.out);
        drain(err, watched[2].revents, run.err);
    }
}

} // namespace

ward::rt::ErrorOr<ProgramRun> run_program(std::vector<std::string> const& argv, std::string const& input)
{
    auto in = TRY(make_pipe());
    auto out = TRY(make_pipe());
    auto err = TRY(make_pipe());

    // The tool gets its three pipes and nothing else: what it starts in turn must not hold the bridge's sockets.
    ward::rt::ChildDescriptors const descriptors { in.read.get(), out.write.get(), err.write.get() };
    std::vector<char*> args;
    for (auto const& arg : argv)
        args.push_back(const_cast<char*>(arg.c_str()));
    args.push_back(nullptr);
    pid_t pid = 0;
    int const failed = ::posix_spawn(&pid, argv.at(0).c_str(), descriptors.actions(), nullptr, args.data(), environ);
    if (failed != 0)
        return std::unexpected(ward::rt::Error { fmt::format("could not start {}: {}", argv[0], ward::rt::errno_text(failed)), "posix_spawn", failed });
    in.read.reset();
    out.write.reset();
    err.write.reset();

    // NB: a reader that ended early would turn our write into SIGPIPE; the caller's thread must not die of it.
    sigset_t pipe_signal;
    sigemptyset(&pipe_signal);
    sigaddset(&pipe_signal, SIGPIPE);
    sigset_t previous;
    ::pthread_sigmask(SIG_BLOCK, &pipe_signal, &previous);
    ProgramRun run;
    exchange(in.write, out.read, err.read, input, run);
    timespec const none {};
    while (::sigtimedwait(&pipe_signal, nullptr, &none) > 0) {
    }
    ::pthread_sigmask(SIG_SETMASK, &previous, nullptr);

    int status = 0;
    while (::waitpid(pid, &status, 0) < 0 && errno == EINTR) {
    }
    run.exit_code = WIFEXITED(status) ? WEXITSTATUS(status) : -1;
    return run;
}

} // namespace hostwarden::netcfg
