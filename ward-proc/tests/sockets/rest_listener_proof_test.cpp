// The listener proof the REST client asks, through the real HTTP layer against a listener of this test process:
// a tree that holds it proves it, any other tree names this process as the stranger, and without a tree (or with
// one that cannot be listed) nothing is proven. Only a proven listener receives the request. A verdict is reused
// for the same socket and tree, and a listener that closes while it is judged blames nobody.

#include <fstream>
#include <gtest/gtest.h>
#include <unistd.h>
#include <ward/proc/rest_listener_proof.h>
#include <ward/rt/http/exchange.h>
#include <ward/rt/log.h>
#include <ward/testing/held_port.h>
#include <ward/testing/raw_http_server.h>
#include <ward/rt/unique_fd.h>
#include <arpa/inet.h>
#include <cerrno>
#include <cstring>
#include <netinet/in.h>
#include <sys/socket.h>

namespace ward::proc::rest_listener_proof_tests {
namespace {

using Kind = core::RestListenerVerdict::Kind;
using proc::TreeListenerProof;
using proc::TreeLister;
using ward::testing::RawHttpServer;
using ward::testing::RecordedRequest;

rt::http::Request vetted_get(std::uint16_t port, TreeListenerProof& proof)
{
    rt::http::Request request;
    request.url = "http://127.0.0.1:" + std::to_string(port) + "/v1/api/info";
    request.route.schemes = rt::http::Schemes::Http;
    request.route.proxy = rt::http::Proxy::Never;
    request.timeout = std::chrono::seconds(60);
    request.body_cap = 1000;
    request.headers.push_back("Authorization: Basic YWRtaW46czNjcmV0");
    request.vet_connection = [&proof, port](rt::http::Connection const&) -> std::optional<std::string> {
        auto verdict = proof.prove(port);
        if (verdict.kind == Kind::Proven)
            return std::nullopt;
        return verdict.text;
    };
    return request;
}

std::string own_command()
{
    std::ifstream in { "/proc/self/comm" };
    std::string name;
    std::getline(in, name);
    return name;
}

TEST(RestListenerProof, only_a_listener_of_the_current_tree_receives_the_request)
{
    RawHttpServer server { [](RecordedRequest const&, int) { return ward::testing::http_reply(200, "OK", "{}"); } };
    auto const self = static_cast<std::uint32_t>(::getpid());
    struct Case {
        std::string name;
        std::optional<TreeLister> tree;
        Kind kind;
        std::string text; // A part of the refusal's sentence.
    };
    Case const cases[] = {
        { "the tree holds the listener", TreeLister([self] { return core::CoreErrorOr<std::vector<std::uint32_t>> { std::vector { self } }; }),
            Kind::Proven, "" },
        { "a tree whose members are all gone", TreeLister([] { return core::CoreErrorOr<std::vector<std::uint32_t>> { std::vector<std::uint32_t> {} }; }),
            Kind::Foreign, "is held by \"" + own_command() + "\" (pid " + std::to_string(self) + ", user " },
        { "a tree that cannot be listed",
            TreeLister([] { return core::CoreErrorOr<std::vector<std::uint32_t>> { core::fail(core::CoreError::proc("the job could not be scanned")) }; }),
            Kind::Unprovable, "the server's processes could not be listed" },
        { "no server runs", std::nullopt, Kind::Unprovable, "no server process of this instance is running" },
    };
    for (auto const& c : cases) {
        TreeListenerProof proof { "instance-under-test" };
        if (c.tree)
            proof.set_tree(*c.tree);
        auto const before = server.requests().size();
        auto verdict = proof.prove(server.port());
        EXPECT_EQ(verdict.kind, c.kind) << c.name << ": " << verdict.text;
        EXPECT_NE(verdict.text.find(c.text), std::string::npos) << c.name << ": " << verdict.text;
        auto outcome = rt::http::perform(vetted_get(server.port(), proof));
        if (c.kind == Kind::Proven) {
            ASSERT_TRUE(outcome) << c.name << ": " << outcome.error().text;
            EXPECT_EQ(server.requests().size(), before + 1) << c.name;
            continue;
        }
        ASSERT_FALSE(outcome) << c.name;
        EXPECT_TRUE(outcome.error().vetoed) << c.name;
        EXPECT_NE(outcome.error().text.find("the admin password was not sent"), std::string::npos) << c.name << ": " << outcome.error().text;
        EXPECT_EQ(server.requests().size(), before) << c.name << ": the refused request never reached the listener";
    }
}

TEST(RestListenerProof, a_stranger_is_logged_once_and_again_only_after_the_tree_held_the_port)
{
    RawHttpServer server { [](RecordedRequest const&, int) { return ward::testing::http_reply(200, "OK", "{}"); } };
    auto const self = static_cast<std::uint32_t>(::getpid());
    std::vector<std::uint32_t> members; // Empty: the stranger; holding this process: the tree.
    TreeListenerProof proof { "instance-under-test" };
    proof.set_tree([&members] { return core::CoreErrorOr<std::vector<std::uint32_t>> { members }; });
    auto const warning = "the REST port is held by a process outside this server's tree";
    auto warnings = [&](rt::log::Capture const& capture) {
        auto events = capture.events_for("ward_proc::sockets");
        return std::count_if(events.begin(), events.end(), [&](auto const& event) { return event.message.starts_with(warning); });
    };

    rt::log::Capture capture;
    for (int i = 0; i < 3; ++i)
        EXPECT_EQ(proof.prove(server.port()).kind, Kind::Foreign);
    EXPECT_EQ(warnings(capture), 1) << "one stranger, one warning";
    ASSERT_TRUE(proof.last_stranger());
    EXPECT_EQ(proof.last_stranger()->pid, self);

    // A verdict stands while the socket and the tree are the same; a new tree (a start) is judged again.
    members = { self };
    proof.set_tree([&members] { return core::CoreErrorOr<std::vector<std::uint32_t>> { members }; });
    EXPECT_EQ(proof.prove(server.port()).kind, Kind::Proven);
    EXPECT_FALSE(proof.last_stranger());
    members.clear();
    proof.set_tree([&members] { return core::CoreErrorOr<std::vector<std::uint32_t>> { members }; });
    EXPECT_EQ(proof.prove(server.port()).kind, Kind::Foreign);
    EXPECT_EQ(warnings(capture), 2) << "the stranger came back after the tree held the port";

    proof.clear_tree();
    EXPECT_EQ(proof.prove(server.port()).kind, Kind::Unprovable);
}

// A listening socket of this test process on a port held for the test (SO_REUSEADDR on both), which can be closed
// and opened again on the same port.
struct OwnListener {
    ward::testing::HeldTcpPort const held;
    rt::UniqueFd fd;

    void open()
    {
        fd = rt::UniqueFd { ::socket(AF_INET, SOCK_STREAM | SOCK_CLOEXEC, 0) };
        int const on = 1;
        ::setsockopt(fd.get(), SOL_SOCKET, SO_REUSEADDR, &on, sizeof on);
        ::setsockopt(fd.get(), SOL_SOCKET, SO_REUSEPORT, &on, sizeof on);
        sockaddr_in address {};
        address.sin_family = AF_INET;
        address.sin_addr.s_addr = htonl(INADDR_LOOPBACK);
        address.sin_port = htons(held.port());
        ASSERT_EQ(::bind(fd.get(), reinterpret_cast<sockaddr*>(&address), sizeof address), 0) << std::strerror(errno);
        ASSERT_EQ(::listen(fd.get(), 4), 0);
    }
};

TEST(RestListenerProof, a_verdict_is_reused_while_the_socket_and_the_tree_are_the_same)
{
    OwnListener listener;
    listener.open();
    auto const self = static_cast<std::uint32_t>(::getpid());
    int full_lists = 0;
    int likely_lists = 0;
    TreeListenerProof proof { "instance-under-test" };
    proof.set_tree([&] { ++full_lists; return core::CoreErrorOr<std::vector<std::uint32_t>> { std::vector { self } }; },
        [&] { ++likely_lists; return core::CoreErrorOr<std::vector<std::uint32_t>> { std::vector { self } }; });
    for (int i = 0; i < 3; ++i)
        EXPECT_EQ(proof.prove(listener.held.port()).kind, Kind::Proven);
    EXPECT_EQ(likely_lists, 1) << "proven once for the socket";
    EXPECT_EQ(full_lists, 0) << "the job's own list found the listener: no scan of every process";

    listener.open(); // A new socket on the same port: proven again.
    EXPECT_EQ(proof.prove(listener.held.port()).kind, Kind::Proven);
    EXPECT_EQ(likely_lists, 2);
}

TEST(RestListenerProof, a_listener_that_closes_while_it_is_judged_blames_nobody)
{
    // The server lets its port go between the kernel's answer and the scan of its descriptors, as at every stop.
    OwnListener listener;
    listener.open();
    auto const self = static_cast<std::uint32_t>(::getpid());
    TreeListenerProof proof { "instance-under-test" };
    auto closing = [&] {
        listener.fd = rt::UniqueFd {};
        return core::CoreErrorOr<std::vector<std::uint32_t>> { std::vector { self } };
    };
    proof.set_tree(closing, closing);
    rt::log::Capture capture;
    auto verdict = proof.prove(listener.held.port());
    EXPECT_EQ(verdict.kind, Kind::Unprovable) << verdict.text;
    EXPECT_NE(verdict.text.find("nothing listens on it any more"), std::string::npos) << verdict.text;
    EXPECT_FALSE(proof.last_stranger());
    EXPECT_TRUE(capture.events_for("ward_proc::sockets").empty()) << "no warning";
}

} // namespace
} // namespace ward::proc::rest_listener_proof_tests
