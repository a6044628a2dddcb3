// The occupancy probe's proof: a listener of this account (or root) may receive the probe's request, another
// account's never does, and a port nothing listens on proves nothing.

#include <csignal>
#include <filesystem>
#include <gtest/gtest.h>
#include <spawn.h>
#include <sys/stat.h>
#include <sys/wait.h>
#include <unistd.h>
#include <ward/proc/rest_listener_proof.h>
#include <ward/testing/eventually.h>
#include <ward/testing/held_port.h>
#include <ward/testing/raw_http_server.h>
#include <ward/testing/temp_dir.h>

// posix_spawn takes the environment explicitly; passing this hands the test's own environment to
// the child.
extern char** environ;

namespace ward::proc::account_listener_proof_tests {
namespace {

using Kind = core::RestListenerVerdict::Kind;

// The first argument is the port and the second the path of the ready mark. The mark is made only
// after listen, so once the file exists the port has a listener. The endless sleep keeps the
// socket open until the process is killed.
constexpr char const* listener_script = R"(
import os, socket, sys, time
listener = socket.socket(socket.AF_INET, socket.SOCK_STREAM)
listener.setsockopt(socket.SOL_SOCKET, socket.SO_REUSEADDR, 1)
listener.bind(("127.0.0.1", int(sys.argv[1])))
listener.listen(4)
open(sys.argv[2], "w").close()
while True:
    time.sleep(3600)
)";

/// A listener on `port` run as nobody.
struct OtherAccountListener {
    ward::testing::TempDir folder { "account-proof" };
    pid_t pid { 0 };

    explicit OtherAccountListener(std::uint16_t port)
    {
        ::chmod(folder.path.c_str(), 0777); // nobody writes its ready mark here.
        // posix_spawn does not search PATH, so both programs are named in full. setpriv changes
        // the ids and then replaces itself with python3, which keeps the pid; the spawned pid is
        // therefore the listener's own.
        std::vector<std::string> args { "/usr/bin/setpriv", "--reuid=65534", "--regid=65534", "--clear-groups", "/usr/bin/python3", "-c",
            listener_script, std::to_string(port), (folder.path / "ready").string() };
        // These pointers lead into the strings of args, so args must stay alive and unchanged
        // until the spawn. The list ends with a null pointer, as exec requires.
        std::vector<char*> argv;
        for (auto& arg : args)
            argv.push_back(arg.data());
        argv.push_back(nullptr);
        if (::posix_spawn(&pid, argv[0], nullptr, nullptr, argv.data(), environ) != 0)
            pid = 0;
    }
    ~OtherAccountListener()
    {
        // A failed spawn leaves pid at 0, and kill with pid 0 would signal the test's own process
        // group.
        if (pid > 0) {
            ::kill(pid, SIGKILL);
            ::waitpid(pid, nullptr, 0);
        }
    }
    bool ready() const { return std::filesystem::exists(folder.path / "ready"); }
};

TEST(AccountListenerProof, only_a_listener_of_this_account_or_root_is_proven)
{
    AccountListenerProof proof;
    {
        ward::testing::RawHttpServer own { [](ward::testing::RecordedRequest const&, int) { return ward::testing::http_reply(200, "OK", "{}"); } };
        EXPECT_EQ(proof.prove(own.port()).kind, Kind::Proven) << "a listener of this process";
    }
    {
        ward::testing::HeldTcpPort const idle; // Bound, never listening.
        auto const nothing = proof.prove(idle.port());
        EXPECT_EQ(nothing.kind, Kind::Unprovable);
        EXPECT_NE(nothing.text.find("the admin password was not sent"), std::string::npos) << nothing.text;
    }
    // The checks above need no second account and have already run by now; only the rest is
    // skipped.
    if (::geteuid() != 0 || !std::filesystem::exists("/usr/bin/python3") || !std::filesystem::exists("/usr/bin/setpriv"))
        GTEST_SKIP() << "another account's listener needs root, setpriv and python3";
    // The port is still bound here when the script binds the same number, which is why the script
    // sets SO_REUSEADDR.
    ward::testing::HeldTcpPort const port;
    OtherAccountListener stranger { port.port() };
    ASSERT_GT(stranger.pid, 0);
    // Without the wait the probe could look before the script listens and find the port unprovable
    // instead of foreign.
    ASSERT_TRUE(ward::testing::eventually([&] { return stranger.ready(); }));
    auto const verdict = proof.prove(port.port());
    EXPECT_EQ(verdict.kind, Kind::Foreign);
    EXPECT_NE(verdict.text.find("user nobody"), std::string::npos) << verdict.text;
    EXPECT_NE(verdict.text.find("pid " + std::to_string(stranger.pid)), std::string::npos) << verdict.text;
}

} // namespace
} // namespace ward::proc::account_listener_proof_tests
