#pragma once

// Test support for what another local account can do to a tree this program walks. `SecondAccount` is a real
// account made with useradd for this test process and removed with userdel at its end (root only; `make` answers
// nothing otherwise). `FolderSwapper` is a child running as that account that, at the first open of a file inside
// a folder (inotify), exchanges the folder with a symbolic link to another folder (renameat2 RENAME_EXCHANGE) and
// then says so; the test waits for that word, so the swap is armed on the event and never on a time.

#include <cerrno>
#include <chrono>
#include <csignal>
#include <cstdio>
#include <cstdlib>
#include <fcntl.h>
#include <filesystem>
#include <grp.h>
#include <memory>
#include <optional>
#include <poll.h>
#include <pwd.h>
#include <string>
#include <sys/file.h>
#include <sys/inotify.h>
#include <sys/syscall.h>
#include <sys/wait.h>
#include <system_error>
#include <unistd.h>

namespace ward::testing {

/// A local account of its own for this test process.
class SecondAccount {
public:
    /// Nothing unless the test runs as root and useradd made the account.
    static std::unique_ptr<SecondAccount> make()
    {
        if (::geteuid() != 0)
            return nullptr;
        auto name = account_name();
        {
            AccountsLock lock;
            auto command = "/usr/sbin/useradd --system --no-create-home --user-group --shell /usr/sbin/nologin " + name + " >/dev/null 2>&1";
            if (std::system(command.c_str()) != 0)
                return nullptr;
        }
        passwd const* entry = ::getpwnam(name.c_str());
        if (!entry)
            return nullptr;
        return std::unique_ptr<SecondAccount>(new SecondAccount(name, entry->pw_uid, entry->pw_gid));
    }

    ~SecondAccount()
    {
        AccountsLock lock;
        auto command = "/usr/sbin/userdel " + m_name + " >/dev/null 2>&1";
        (void)std::system(command.c_str());
    }
    SecondAccount(SecondAccount const&) = delete;
    SecondAccount& operator=(SecondAccount const&) = delete;

    std::string const& name() const { return m_name; }
    uid_t uid() const { return m_uid; }
    gid_t gid() const { return m_gid; }

    /// Gives `path` and everything below it to this account.
    void own(std::filesystem::path const& path) const
    {
        (void)::lchown(path.c_str(), m_uid, m_gid);
        std::error_code ec;
        if (std::filesystem::is_directory(std::filesystem::symlink_status(path, ec)))
            for (auto const& entry : std::filesystem::recursive_directory_iterator(path, ec))
                (void)::lchown(entry.path().c_str(), m_uid, m_gid);
    }

private:
    // A test runs in a PID namespace of its own (testing/isolate.sh), where its pid is no doubt another test's too:
    // the namespace's inode tells them apart (the account list is the machine's).
    static std::string account_name()
    {
        std::error_code unreadable;
        auto const link = std::filesystem::read_symlink("/proc/self/ns/pid", unreadable).string();
        auto const open = link.find('['), close = link.find(']');
        auto const space = open != std::string::npos && close > open ? link.substr(open + 1, close - open - 1) : std::string { "0" };
        return "hwt" + space + "-" + std::to_string(::getpid());
    }

    // NB: useradd and userdel of parallel test processes would fail on each other's lock of /etc/passwd. The lock
    // lies where every test sees the same file: each test's /tmp is its own.
    struct AccountsLock {
        int fd { ::open("/run/hostwarden-test-accounts.lock", O_RDWR | O_CREAT | O_CLOEXEC, 0600) };
        AccountsLock()
        {
            if (fd >= 0)
                (void)::flock(fd, LOCK_EX);
        }
        ~AccountsLock()
        {
            if (fd >= 0)
                ::close(fd);
        }
    };

    SecondAccount(std::string name, uid_t uid, gid_t gid)
        : m_name(std::move(name))
        , m_uid(uid)
        , m_gid(gid)
    {
    }

    std::string m_name;
    uid_t m_uid;
    gid_t m_gid;
};

/// A child of `account` that exchanges `folder` with a link to `link_target` at the first open of a file in it. The
/// link is made in `spare_folder` (the account's, on the same file system, outside what is walked), where the
/// folder itself ends up.
class FolderSwapper {
public:
    FolderSwapper(SecondAccount const& account, std::filesystem::path const& folder, std::filesystem::path const& link_target,
                  std::filesystem::path const& spare_folder)
        : FolderSwapper(account.uid(), account.gid(), folder, link_target, spare_folder)
    {
    }

    /// The same child running as `uid`: for a folder whose parents let only the operator rename it, the swap of a
    /// folder after it was judged is the operator's own account's.
    FolderSwapper(uid_t uid, gid_t gid, std::filesystem::path const& folder, std::filesystem::path const& link_target,
                  std::filesystem::path const& spare_folder)
    {
        int ready[2];
        if (::pipe2(ready, O_CLOEXEC) != 0)
            return;
        // Everything the child needs is made before the fork: it runs only system calls.
        std::string const folder_text = folder.string();
        std::string const spare_text = (spare_folder / (folder.filename().string() + ".swap")).string();
        std::string const target_text = link_target.string();
        m_child = ::fork();
        if (m_child == 0) {
            ::close(ready[0]);
            if (::setgroups(0, nullptr) != 0 || ::setgid(gid) != 0 || ::setuid(uid) != 0)
                ::_exit(2);
            if (::symlink(target_text.c_str(), spare_text.c_str()) != 0)
                ::_exit(3);
            int const watch = ::inotify_init1(IN_CLOEXEC);
            if (watch < 0 || ::inotify_add_watch(watch, folder_text.c_str(), IN_OPEN) < 0)
                ::_exit(4);
            (void)!::write(ready[1], "r", 1);
            alignas(inotify_event) char buffer[4096];
            while (true) {
                auto got = ::read(watch, buffer, sizeof buffer);
                if (got <= 0)
                    ::_exit(5);
                for (char* at = buffer; at < buffer + got;) {
                    auto const* event = reinterpret_cast<inotify_event const*>(at);
                    if (event->len > 0 && !(event->mask & IN_ISDIR)) {
                        if (::syscall(SYS_renameat2, AT_FDCWD, folder_text.c_str(), AT_FDCWD, spare_text.c_str(), 2 /* RENAME_EXCHANGE */) != 0)
                            ::_exit(6);
                        (void)!::write(ready[1], "s", 1);
                        ::_exit(0);
                    }
                    at += sizeof(inotify_event) + event->len;
                }
            }
        }
        ::close(ready[1]);
        m_pipe = ready[0];
        if (m_child > 0)
            m_armed = next_word() == 'r';
    }

    ~FolderSwapper()
    {
        if (m_child > 0) {
            if (::waitpid(m_child, nullptr, WNOHANG) == 0) {
                ::kill(m_child, SIGKILL);
                ::waitpid(m_child, nullptr, 0);
            }
        }
        if (m_pipe >= 0)
            ::close(m_pipe);
    }
    FolderSwapper(FolderSwapper const&) = delete;
    FolderSwapper& operator=(FolderSwapper const&) = delete;

    /// Whether the child watches the folder.
    bool armed() const { return m_armed; }

    /// Waits until the child has exchanged the folder (true), or gave up without it (false).
    bool wait_swapped()
    {
        if (!m_swapped)
            m_swapped = next_word() == 's';
        return *m_swapped;
    }

private:
    // The child's next word, or 0 when it ended first or a budget no swap takes runs out.
    char next_word() const
    {
        pollfd waiting { m_pipe, POLLIN, 0 };
        if (::poll(&waiting, 1, static_cast<int>(std::chrono::milliseconds(std::chrono::seconds(60)).count())) <= 0)
            return 0;
        char word = 0;
        return ::read(m_pipe, &word, 1) == 1 ? word : 0;
    }

    pid_t m_child { -1 };
    int m_pipe { -1 };
    bool m_armed { false };
    std::optional<bool> m_swapped;
};

} // namespace ward::testing
