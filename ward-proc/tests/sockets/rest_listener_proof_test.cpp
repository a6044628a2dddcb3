// The listener proof the REST client asks, through the real HTTP layer against a listener of this test process:
// a tree that holds it proves it, any other tree names this process as the stranger, and without a tree (or with
// one that cannot be listed) nothing is proven. Only a proven listener receives the request.

#include <fstream>
#include <gtest/gtest.h>
#include <unistd.h>
#include <ward/proc/rest_listener_proof.h>
#include <ward/rt/http/exchange.h>
#include <ward/rt/log.h>
#include <ward/testing/raw_http_server.h>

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

    members = { self };
    EXPECT_EQ(proof.prove(server.port()).kind, Kind::Proven);
    EXPECT_FALSE(proof.last_stranger());
    members.clear();
    EXPECT_EQ(proof.prove(server.port()).kind, Kind::Foreign);
    EXPECT_EQ(warnings(capture), 2) << "the stranger came back after the tree held the port";

    proof.clear_tree();
    EXPECT_EQ(proof.prove(server.port()).kind, Kind::Unprovable);
}

} // namespace
} // namespace ward::proc::rest_listener_proof_tests
