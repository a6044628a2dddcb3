// hostwarden-keeper: the parent of one game server. Hostwarden starts it between its fork and the server's exec,
// so that the server's exit status is still read and kept when Hostwarden itself is gone (the pattern of conmon
// and s6-supervise). It never signals the server; it waits for it, writes its exit status atomically to the file
// it was given, and exits with the same status (an exit code, or 128 + the signal).
//
//   hostwarden-keeper <ready fd> <status file> <server pid>
//
// The file holds "pid <pid>\nstart <stat field 22>\nexited <code>\n" or "...signaled <signal>\n"; the start tick
// lets a reader tell this server's status from a stale one of a pid that was reissued.
//
// Tiny on purpose: libc calls only, fixed buffers, no allocation after start-up, nothing else open.

#include <cerrno>
#include <csignal>
#include <cstdio>
#include <cstdlib>
#include <cstring>
#include <fcntl.h>
#include <sys/stat.h>
#include <sys/wait.h>
#include <unistd.h>

namespace {

bool parse_number(char const* text, long long& value)
{
    if (!text || !*text)
        return false;
    char* end = nullptr;
    errno = 0;
    value = std::strtoll(text, &end, 10);
    return errno == 0 && *end == '\0';
}

// Appends the decimal form of `value`; `at` is the write position, kept below `size`.
void append_number(char* buffer, std::size_t size, std::size_t& at, unsigned long long value)
{
    char digits[24];
    std::size_t n = 0;
    do {
        digits[n++] = static_cast<char>('0' + value % 10);
        value /= 10;
    } while (value && n < sizeof digits);
    while (n && at + 1 < size)
        buffer[at++] = digits[--n];
}

void append_text(char* buffer, std::size_t size, std::size_t& at, char const* text)
{
    while (*text && at + 1 < size)
        buffer[at++] = *text++;
}

// Field 22 of /proc/<pid>/stat, read while the server is a zombie that only we can reap.
unsigned long long start_tick_of(pid_t pid)
{
    char path[64];
    std::size_t at = 0;
    append_text(path, sizeof path, at, "/proc/");
    append_number(path, sizeof path, at, static_cast<unsigned long long>(pid));
    append_text(path, sizeof path, at, "/stat");
    path[at] = '\0';
    int fd = ::open(path, O_RDONLY | O_CLOEXEC);
    if (fd < 0)
        return 0;
    char text[1024];
    ssize_t n = ::read(fd, text, sizeof text - 1);
    ::close(fd);
    if (n <= 0)
        return 0;
    text[n] = '\0';
    // The command name may hold spaces and parentheses: the fields start after the last ')'.
    char* field = std::strrchr(text, ')');
    if (!field)
        return 0;
    int index = 2;
    for (char* p = field + 1; *p; ++p) {
        if (*p != ' ')
            continue;
        ++index;
        if (index == 22)
            return std::strtoull(p + 1, nullptr, 10);
    }
    return 0;
}

bool write_all(int fd, char const* data, std::size_t size)
{
    while (size) {
        ssize_t n = ::write(fd, data, size);
        if (n < 0 && errno == EINTR)
            continue;
        if (n <= 0)
            return false;
        data += n;
        size -= static_cast<std::size_t>(n);
    }
    return true;
}

// Stage beside the file, flush, rename over it, flush the folder: a reader sees the whole status or none.
void write_status(char const* file, char const* text, std::size_t size)
{
    char staged[4096];
    std::size_t at = 0;
    append_text(staged, sizeof staged, at, file);
    append_text(staged, sizeof staged, at, ".keeper-");
    append_number(staged, sizeof staged, at, static_cast<unsigned long long>(::getpid()));
    staged[at] = '\0';
    int fd = ::open(staged, O_WRONLY | O_CREAT | O_TRUNC | O_CLOEXEC | O_NOFOLLOW, 0600);
    if (fd < 0)
        return;
    bool const written = write_all(fd, text, size) && ::fsync(fd) == 0;
    ::close(fd);
    if (!written || std::rename(staged, file) != 0) {
        ::unlink(staged);
        return;
    }
    char folder[4096];
    std::size_t length = std::strlen(file);
    if (length >= sizeof folder)
        return;
    std::memcpy(folder, file, length + 1);
    if (char* slash = std::strrchr(folder, '/')) {
        *(slash == folder ? slash + 1 : slash) = '\0';
        int dir = ::open(folder, O_RDONLY | O_DIRECTORY | O_CLOEXEC);
        if (dir >= 0) {
            (void)::fsync(dir);
            ::close(dir);
        }
    }
}

} // namespace

int main(int argc, char** argv)
{
    long long ready_fd = -1, server = 0;
    if (argc != 4 || !parse_number(argv[1], ready_fd) || !parse_number(argv[3], server) || server <= 0)
        return 125; // keeper_failure_code
    char const* file = argv[2];

    // Hostwarden's end, its terminal's hang-up or a Ctrl-C meant for it must not end the keeper: only the server's
    // exit does. (SIGKILL cannot be ignored; a killed keeper leaves the server running, without a kept status.)
    struct sigaction ignore {};
    ignore.sa_handler = SIG_IGN;
    int const ignored[] = { SIGHUP, SIGINT, SIGQUIT, SIGTERM, SIGPIPE, SIGTSTP, SIGTTIN, SIGTTOU, SIGUSR1, SIGUSR2 };
    for (int signal : ignored)
        (void)::sigaction(signal, &ignore, nullptr);
    // Nothing of ours may hold the install folder.
    (void)!::chdir("/");

    // Tell Hostwarden the keeper runs; then nothing of its launch stays open here.
    struct Message {
        char kind;
        int value;
    } ready { 'k', 0 };
    (void)!::write(static_cast<int>(ready_fd), &ready, sizeof ready);
    ::close(static_cast<int>(ready_fd));

    auto const pid = static_cast<pid_t>(server);
    siginfo_t info {};
    // WNOWAIT first: the zombie's /proc entry still names the server's start while it is not reaped.
    while (::waitid(P_PID, static_cast<id_t>(pid), &info, WEXITED | WNOWAIT) != 0)
        if (errno != EINTR)
            return 125; // keeper_failure_code
    auto const start = start_tick_of(pid);
    while (::waitid(P_PID, static_cast<id_t>(pid), &info, WEXITED) != 0)
        if (errno != EINTR)
            return 125; // keeper_failure_code

    bool const exited = info.si_code == CLD_EXITED;
    char text[256];
    std::size_t at = 0;
    append_text(text, sizeof text, at, "pid ");
    append_number(text, sizeof text, at, static_cast<unsigned long long>(pid));
    append_text(text, sizeof text, at, "\nstart ");
    append_number(text, sizeof text, at, start);
    append_text(text, sizeof text, at, exited ? "\nexited " : "\nsignaled ");
    append_number(text, sizeof text, at, static_cast<unsigned long long>(info.si_status));
    append_text(text, sizeof text, at, "\n");
    write_status(file, text, at);
    return exited ? info.si_status : 128 + info.si_status;
}
