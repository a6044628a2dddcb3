/*
 * Checks how a start of the program finds out whether it is the first one. acquire_instance works
 * on a socket path and a lock file beside it named with ".lock", and gives back a listener for the
 * first start, a HandedOver with the running one's answer for a second, or an error. The tests set
 * up the files, locks and processes a start may meet and then look at the result and at what is
 * left on disk. Cases with another user's files or processes need root and are skipped without it;
 * two of them fork a child that gives up root.
 */
#include "shell/single_instance.h"
#include <boost/asio/io_context.hpp>
#include <cstdlib>
#include <future>
#include <gtest/gtest.h>
#include <sys/file.h>
#include <sys/socket.h>
#include <sys/stat.h>
#include <sys/un.h>
#include <sys/wait.h>
#include <fcntl.h>
#include <unistd.h>
#include <ward/rt/runtime.h>
#include <ward/rt/unique_fd.h>
#include <ward/testing/files.h>
#include <ward/testing/temp_dir.h>
#include <ward/testing/eventually.h>

using namespace hostwarden::shell;
namespace fs = std::filesystem;

namespace {

constexpr uid_t nobody_uid = 65534;
// Keeps the refusals quick; calls that pass no timeout use acquire_instance's own default.
constexpr std::chrono::milliseconds short_lock_timeout { 100 };

sockaddr_un unix_address(fs::path const& path)
{
    sockaddr_un address {};
    address.sun_family = AF_UNIX;
    // The copy is not bounded: the path and its closing zero must fit in sun_path, 108 bytes on
    // Linux, so scratch folder names have to stay short.
    std::strcpy(address.sun_path, path.c_str());
    return address;
}

// A socket file nobody listens on, as a crashed instance leaves it.
void leave_stale_socket(fs::path const& path)
{
    // The descriptor closes on return, but closing does not remove the file a bind made. What
    // stays is a socket on which a connect is refused.
    ward::rt::UniqueFd fd { ::socket(AF_UNIX, SOCK_STREAM, 0) };
    auto address = unix_address(path);
    ASSERT_EQ(::bind(fd.get(), reinterpret_cast<sockaddr*>(&address), sizeof address), 0);
}

// The refusal names the path and leaves the program without an instance.
void expect_refused(fs::path const& socket, std::string_view part, std::chrono::milliseconds lock_timeout = short_lock_timeout)
{
    // An ASSERT in this helper leaves the helper alone, so the caller goes on to its own checks.
    auto result = acquire_instance(socket, { { "hostwarden" }, "/" }, lock_timeout);
    ASSERT_FALSE(result) << "expected a refusal with: " << part;
    auto const& message = result.error().message;
    EXPECT_NE(message.find(part), std::string::npos) << message;
    EXPECT_TRUE(message.ends_with("start Hostwarden again.")) << message;
}

bool running_as_root() { return ::geteuid() == 0; }

} // namespace

TEST(SingleInstance, a_second_start_hands_its_arguments_over_and_ends)
{
    ward::testing::TempDir folder { "hw-instance" };
    ward::rt::Runtime runtime { 1 }; // NB: outlives the listener, whose socket belongs to its io_context.
    auto socket = folder.path / "com.hostwarden.app.sock";
    auto first = acquire_instance(socket, { { "hostwarden" }, "/" });
    ASSERT_TRUE(first) << first.error().message;
    // The result is either a listener or a HandedOver; get_if gives null for the wrong one, which
    // the next line turns into a failure.
    auto* listener = std::get_if<std::unique_ptr<InstanceListener>>(&*first);
    ASSERT_TRUE(listener);
    EXPECT_EQ(fs::status(socket).permissions() & fs::perms::all, fs::perms::owner_read | fs::perms::owner_write);

    std::promise<SecondLaunch> received;
    (*listener)->serve(runtime.context(), [&](SecondLaunch launch) {
        // A promise takes one value, so this handler is good for a single launch; a second would
        // throw. The string it returns is what the second start receives.
        received.set_value(std::move(launch));
        return std::string { "http://127.0.0.1:1/#key=fresh" };
    });

    // This call comes back with the answer in hand, so the listener has to be served by the
    // runtime and not by this thread.
    auto second = acquire_instance(socket, { { "hostwarden", "--anything", "ünïcode" }, "/work/dir" });
    ASSERT_TRUE(second);
    auto const* handed_over = std::get_if<HandedOver>(&*second);
    ASSERT_TRUE(handed_over);
    EXPECT_EQ(handed_over->answer, "http://127.0.0.1:1/#key=fresh") << "the running one's answer reaches the second start";
    auto future = received.get_future();
    // The wait is bounded, so a launch that does not arrive fails the test and does not hang it.
    ASSERT_EQ(future.wait_for(ward::testing::eventually_budget), std::future_status::ready);
    auto launch = future.get();
    EXPECT_EQ(launch.arguments, (std::vector<std::string> { "hostwarden", "--anything", "ünïcode" }));
    EXPECT_EQ(launch.working_directory, "/work/dir");
}

TEST(SingleInstance, a_stale_socket_of_an_ended_instance_is_taken_over)
{
    ward::testing::TempDir folder { "hw-instance" };
    auto socket = folder.path / "com.hostwarden.app.sock";
    leave_stale_socket(socket);
    auto first = acquire_instance(socket, { { "hostwarden" }, "/" });
    ASSERT_TRUE(first) << first.error().message;
    // A HandedOver here would mean the dead socket was taken for a running instance.
    EXPECT_TRUE(std::holds_alternative<std::unique_ptr<InstanceListener>>(*first));
}

TEST(SingleInstance, an_ending_instance_leaves_the_socket_of_the_one_that_replaced_it)
{
    ward::testing::TempDir folder { "hw-instance" };
    auto socket = folder.path / "com.hostwarden.app.sock";
    auto first = acquire_instance(socket, { { "hostwarden" }, "/" });
    ASSERT_TRUE(first) << first.error().message;
    // A later start found this one unresponsive and put its own socket in place.
    ASSERT_EQ(::unlink(socket.c_str()), 0);
    // The first listener still exists, but the path now leads to another socket file, as after a
    // takeover.
    leave_stale_socket(socket);
    struct stat successor {};
    ASSERT_EQ(::lstat(socket.c_str(), &successor), 0);

    // emplace destroys the listener held in the variant, and with it runs its cleanup of the
    // socket file.
    first->emplace<HandedOver>(); // Ends the first listener.
    struct stat after {};
    ASSERT_EQ(::lstat(socket.c_str(), &after), 0);
    // The path alone would not show whose socket is there, so the inode is compared: the cleanup
    // must recognise that the file is no longer its own.
    EXPECT_EQ(after.st_ino, successor.st_ino);
}

TEST(SingleInstance, anything_but_a_socket_in_its_place_is_refused_and_left_alone)
{
    struct Row {
        char const* name;
        void (*arrange)(fs::path const& socket, fs::path const& folder);
    };
    // The last row is the subtle one: seen through the link there is a stale socket, which would
    // be taken over, so the check has to look at the link itself.
    Row const rows[] {
        { "a regular file", [](fs::path const& socket, fs::path const&) { ward::testing::write_text(socket, "precious"); } },
        { "a folder", [](fs::path const& socket, fs::path const&) { fs::create_directory(socket); } },
        { "a named pipe", [](fs::path const& socket, fs::path const&) { ASSERT_EQ(::mkfifo(socket.c_str(), 0600), 0); } },
        { "a link to a stale socket",
            [](fs::path const& socket, fs::path const& folder) {
                leave_stale_socket(folder / "elsewhere.sock");
                fs::create_symlink(folder / "elsewhere.sock", socket);
            } },
    };
    for (auto const& row : rows) {
        SCOPED_TRACE(row.name);
        ward::testing::TempDir folder { "hw-instance" };
        auto socket = folder.path / "com.hostwarden.app.sock";
        row.arrange(socket, folder.path);
        // lstat, so that for the link row the link's own inode is compared.
        struct stat before {};
        ASSERT_EQ(::lstat(socket.c_str(), &before), 0);

        expect_refused(socket, socket.string() + " is in the place of Hostwarden's instance socket but is not a socket");
        struct stat after {};
        ASSERT_EQ(::lstat(socket.c_str(), &after), 0) << "the file in the socket's place was deleted";
        EXPECT_EQ(after.st_ino, before.st_ino);
    }
}

TEST(SingleInstance, a_lock_file_that_is_a_link_is_refused)
{
    ward::testing::TempDir folder { "hw-instance" };
    auto socket = folder.path / "com.hostwarden.app.sock";
    // The target is an empty file of the same user, so nothing but the link can be the reason for
    // the refusal.
    ward::testing::write_text(folder / "target", "");
    fs::create_symlink(folder / "target", socket.string() + ".lock");
    expect_refused(socket, "The lock file " + socket.string() + ".lock is a symbolic link");
}

TEST(SingleInstance, a_socket_or_lock_file_of_another_user_is_refused)
{
    if (!running_as_root())
        GTEST_SKIP() << "giving a file to another user takes root";
    {
        // Nobody listens, so without the owner check this would pass for stale and be replaced.
        ward::testing::TempDir folder { "hw-instance" };
        auto socket = folder.path / "com.hostwarden.app.sock";
        leave_stale_socket(socket);
        ASSERT_EQ(::chown(socket.c_str(), nobody_uid, nobody_uid), 0);
        expect_refused(socket, "The instance socket " + socket.string() + " belongs to another user (uid 65534)");
        // symlink_status does not follow links, so this shows that a socket is still there under
        // its own name.
        EXPECT_TRUE(fs::is_socket(fs::symlink_status(socket)));
    }
    {
        ward::testing::TempDir folder { "hw-instance" };
        auto socket = folder.path / "com.hostwarden.app.sock";
        auto lock = socket.string() + ".lock";
        ward::testing::write_text(lock, "");
        // The test runs as root, which can open this file whatever its owner and mode, so the
        // refusal has to come from the owner check. The next test covers an account that cannot
        // open it.
        ASSERT_EQ(::chown(lock.c_str(), nobody_uid, nobody_uid), 0);
        expect_refused(socket, "The lock file " + lock + " belongs to another user (uid 65534)");
    }
}

TEST(SingleInstance, a_lock_file_of_another_user_that_the_operator_cannot_open_is_refused_with_a_remedy)
{
    if (!running_as_root())
        GTEST_SKIP() << "playing the operator and another account takes root";
    // Differs from both root and nobody_uid, so the child is neither the lock file's owner nor
    // privileged.
    constexpr uid_t operator_uid = 65533;
    ward::testing::TempDir folder { "hw-instance" };
    auto socket = folder.path / "com.hostwarden.app.sock";
    auto lock = socket.string() + ".lock";
    // The operator owns the folder and could make files in it, which leaves the lock file as the
    // only obstacle.
    ASSERT_EQ(::chown(folder.path.c_str(), operator_uid, operator_uid), 0);
    ward::testing::write_text(lock, "");
    ASSERT_EQ(::chmod(lock.c_str(), 0600), 0);
    ASSERT_EQ(::chown(lock.c_str(), nobody_uid, nobody_uid), 0);
    int answer[2];
    // Made before the fork so that both processes hold it. The child sends its message through it,
    // because a failed expectation in the child would not count in this process.
    ASSERT_EQ(::pipe(answer), 0);
    pid_t child = ::fork();
    ASSERT_GE(child, 0);
    if (child == 0) {
        // The operator, a plain account: the other account's 0600 file cannot even be opened.
        ::close(answer[0]);
        // The group goes first: after setuid has given up root, setgid to another group would be
        // denied.
        if (::setgid(operator_uid) != 0 || ::setuid(operator_uid) != 0)
            ::_exit(1);
        auto result = acquire_instance(socket, { { "hostwarden" }, "/" }, short_lock_timeout);
        // An unexpected success is sent as text too, and then fails the searches below.
        std::string const message = result ? std::string { "acquired" } : result.error().message;
        (void)::write(answer[1], message.data(), message.size());
        ::_exit(0);
    }
    ::close(answer[1]);
    std::string message;
    char buffer[512];
    // The loop ends when read returns 0, which takes every write end to be closed. That is why the
    // parent closes its own copy before reading; otherwise it would wait for itself.
    for (ssize_t got; (got = ::read(answer[0], buffer, sizeof buffer)) > 0;)
        message.append(buffer, static_cast<std::size_t>(got));
    ::close(answer[0]);
    int status = 0;
    ::waitpid(child, &status, 0);
    // Exit code 1 means the change of user failed, so the message would say nothing about the
    // lock.
    ASSERT_TRUE(WIFEXITED(status) && WEXITSTATUS(status) == 0) << "the child could not become uid 65533";
    EXPECT_NE(message.find("The lock file " + lock + " belongs to another user (uid 65534)"), std::string::npos) << message;
    EXPECT_NE(message.find("remove it (or set XDG_DATA_HOME to a folder of your own)"), std::string::npos) << message;
    EXPECT_TRUE(message.ends_with("start Hostwarden again.")) << message;
}

TEST(SingleInstance, a_lock_held_by_another_process_gives_up_after_the_timeout)
{
    ward::testing::TempDir folder { "hw-instance" };
    auto socket = folder.path / "com.hostwarden.app.sock";
    auto lock = socket.string() + ".lock";
    // NB: flock locks belong to the open file description, so this second open conflicts as another process would.
    ward::rt::UniqueFd holder { ::open(lock.c_str(), O_RDWR | O_CREAT | O_CLOEXEC, 0600) };
    ASSERT_TRUE(holder);
    // The lock is taken before acquire_instance runs and is held until `holder` closes at the end
    // of the test.
    ASSERT_EQ(::flock(holder.get(), LOCK_EX), 0);

    auto const started = std::chrono::steady_clock::now();
    // The 100 ms of short_lock_timeout appear in the message as 0.1 seconds, so the two have to be
    // changed together.
    expect_refused(socket, "Another process has held the lock file " + lock + " for 0.1 seconds, so this start gives up");
    // Only the lower bound is checked: a loaded machine may take longer, but giving up early would
    // be wrong.
    EXPECT_GE(std::chrono::steady_clock::now() - started, short_lock_timeout);
    // The start gave up on the lock before it made a socket.
    EXPECT_FALSE(fs::exists(socket));
}

TEST(SingleInstance, a_socket_served_by_another_user_is_handed_nothing)
{
    if (!running_as_root())
        GTEST_SKIP() << "serving a socket as another user takes root";
    ward::testing::TempDir folder { "hw-instance" };
    auto socket = folder.path / "com.hostwarden.app.sock";
    // Two pipes keep the processes in step: the child writes to `ready` once it listens, and the
    // parent closes `release` to let it end.
    int ready[2];
    int release[2];
    ASSERT_EQ(::pipe(ready), 0);
    ASSERT_EQ(::pipe(release), 0);
    pid_t child = ::fork();
    ASSERT_GE(child, 0);
    if (child == 0) {
        // The file stays root's, as this test's own; the peer's credentials are taken at listen(), after setuid.
        ::close(ready[0]);
        ::close(release[1]);
        int fd = ::socket(AF_UNIX, SOCK_STREAM, 0);
        auto address = unix_address(socket);
        // The steps depend on their order: bind while still root, so the file is root's and passes
        // a check of its owner, then the group, then the user, and listen last.
        if (::bind(fd, reinterpret_cast<sockaddr*>(&address), sizeof address) != 0 || ::setgid(nobody_uid) != 0 || ::setuid(nobody_uid) != 0
            || ::listen(fd, 4) != 0)
            ::_exit(1);
        char byte = 'r';
        if (::write(ready[1], &byte, 1) != 1)
            ::_exit(1);
        (void)::read(release[0], &byte, 1); // Until the test closes its end.
        ::_exit(0);
    }
    ::close(ready[1]);
    ::close(release[0]);
    char byte = 0;
    // If the child ends early, read returns 0, since the parent has closed its own write end.
    // `listening` is then false and nothing blocks.
    bool listening = ::read(ready[0], &byte, 1) == 1;
    ::close(ready[0]);
    // A failure is kept for later and not asserted here, because leaving now would skip the
    // release and the waitpid below and leave the child behind.
    if (listening) {
        expect_refused(socket, "The instance socket " + socket.string() + " is served by a process of another user (uid 65534)");
        EXPECT_TRUE(fs::is_socket(fs::symlink_status(socket)));
    }
    ::close(release[1]);
    // The wait comes after `release` is closed; the other way round, the child would wait for the
    // parent and the parent for the child.
    int status = 0;
    ::waitpid(child, &status, 0);
    ASSERT_TRUE(listening) << "the child could not listen as uid 65534";
    EXPECT_TRUE(WIFEXITED(status) && WEXITSTATUS(status) == 0);
}
