#include "actor/actor_support.h"

#include <gtest/gtest.h>
#include <ward/api/error.h>
#include <ward/instance/actor/occupants.h>
#include <ward/rt/log.h>
#include <ward/testing/files.h>

namespace ward::instance {
namespace {

using namespace std::chrono_literals;
using testing::ActorBench;
using ward::testing::ControlOp;
using ward::testing::FakeServer;
using ward::testing::FakeServerProcess;

/// An actor holding an orphan whose probe answers what `running` says, with its reattach record on disk.
struct OrphanBench {
    std::shared_ptr<std::atomic<bool>> running = std::make_shared<std::atomic<bool>>(false);
    ActorBench bench { ActorBench::Options { .orphan = OrphanRecord { .pid = 4321, .still_running = [r = running] { return r->load(); } } } };

    OrphanBench() { ward::testing::write_text(record_path(), "{}"); }
    std::filesystem::path record_path() const { return bench.data.path / "instances" / (bench.actor->instance + ".runtime"); }
    bool recheck() { return bench.run(recheck_occupants(*bench.actor)); }
};

core::CoreError refused_connection() { return api::to_core_error(api::Error::connection_refused()); }

TEST(RecheckOccupants, with_nothing_left_over_it_answers_at_once_without_asking_the_rest_port)
{
    ActorBench bench;
    bench.actor->port_recheck_needed = true;
    EXPECT_TRUE(bench.run(recheck_occupants(*bench.actor)));
    EXPECT_TRUE(bench.control->calls().empty());
}

TEST(RecheckOccupants, an_orphan_still_running_keeps_the_install_refused_and_held)
{
    OrphanBench o;
    o.running->store(true);
    o.bench.actor->port_recheck_needed = true;
    rt::log::Capture capture;
    EXPECT_FALSE(o.recheck());
    EXPECT_TRUE(o.bench.actor->orphan);
    EXPECT_TRUE(o.bench.actor->install_permit) << "the orphan keeps the install directory held";
    EXPECT_TRUE(o.bench.control->calls().empty()) << "a running orphan is refused before its port is asked";
    auto events = capture.events_for("ward_core::actor::machine::reap");
    ASSERT_EQ(events.size(), 1u);
    EXPECT_EQ(events[0].level, rt::log::Level::Error);
    EXPECT_EQ(events[0].field("pid"), "4321");
    EXPECT_TRUE(std::filesystem::exists(o.record_path()));
}

TEST(RecheckOccupants, an_orphan_gone_without_a_port_recheck_is_cleared_with_its_record_and_the_permit)
{
    OrphanBench o;
    rt::log::Capture capture;
    EXPECT_TRUE(o.recheck());
    EXPECT_FALSE(o.bench.actor->orphan);
    EXPECT_FALSE(o.bench.actor->install_permit);
    EXPECT_EQ(o.bench.handle->install_permits->available(), 1u);
    EXPECT_FALSE(std::filesystem::exists(o.record_path()));
    EXPECT_TRUE(o.bench.control->calls().empty());
    EXPECT_TRUE(capture.mentions("the server process this launch could not reattach to is gone; this instance is usable again"));
}

TEST(RecheckOccupants, the_rest_port_must_prove_the_orphans_world_gone)
{
    struct Case {
        char const* name;
        std::optional<core::CoreErrorOr<core::ServerInfo>> answer; // None: the request hangs past the budget.
        bool usable;
        char const* logged;
    };
    auto with_world = [](std::string guid) { return core::CoreErrorOr<core::ServerInfo> { core::ServerInfo { .version = "v0.3", .servername = "s", .description = "", .worldguid = std::move(guid), .extra = {} } }; };
    std::vector<Case> cases {
        { "refused connection", core::CoreErrorOr<core::ServerInfo> { core::fail(refused_connection()) }, true, "" },
        { "no world open", with_world(""), true, "" },
        { "a world open", with_world("0123456789ABCDEF0123456789ABCDEF"), false, "something is still answering its REST port with a world open" },
        { "a rejected password", core::CoreErrorOr<core::ServerInfo> { core::fail(api::to_core_error(api::Error::bad_password())) }, false,
            "the occupant re-check was inconclusive" },
        { "a transport failure", core::CoreErrorOr<core::ServerInfo> { core::fail(api::to_core_error(api::Error::transport("reset by peer"))) }, false,
            "the occupant re-check was inconclusive" },
        { "no answer in time", std::nullopt, false, "the occupant re-check ran out of budget" },
    };
    for (auto const& c : cases) {
        SCOPED_TRACE(c.name);
        OrphanBench o;
        o.bench.actor->port_recheck_needed = true;
        std::optional<ward::testing::Release> hang;
        if (c.answer) {
            o.bench.control->answers.info.push(*c.answer);
        } else {
            hang = o.bench.control->answers.info.push_hang(with_world(""));
        }
        rt::log::Capture capture;
        auto const started = o.bench.clock.now();
        EXPECT_EQ(o.recheck(), c.usable);
        EXPECT_EQ(o.bench.control->calls(), (std::vector<ward::testing::ControlCall> { { ControlOp::Info, {} } }));
        EXPECT_EQ(o.bench.actor->orphan.has_value(), !c.usable);
        EXPECT_EQ(o.bench.actor->port_recheck_needed, !c.usable);
        EXPECT_EQ(std::filesystem::exists(o.record_path()), !c.usable);
        if (!c.usable) {
            EXPECT_TRUE(capture.mentions(c.logged));
            EXPECT_TRUE(o.bench.actor->install_permit);
        }
        if (!c.answer) {
            EXPECT_GE(o.bench.clock.now() - started, occupant_recheck_budget) << "the budget is the 4 s of the re-check";
        }
    }
}

TEST(RecheckOccupants, only_the_clients_refused_connection_counts_as_nothing_answering)
{
    EXPECT_TRUE(is_connection_refused(refused_connection()));
    EXPECT_FALSE(is_connection_refused(core::CoreError::api("connection refused"))) << "judged by the cause, not the text";
    EXPECT_FALSE(is_connection_refused(api::to_core_error(api::Error::transport("connection refused"))));
    EXPECT_FALSE(is_connection_refused(core::CoreError::timeout("connection refused")));
}

struct StuckBench {
    ActorBench bench;
    std::shared_ptr<FakeServer> server = bench.processes->new_server();

    StuckBench()
    {
        bench.actor->stuck_tree = std::make_unique<FakeServerProcess>(server);
        bench.actor->install_permit = bench.actor->install_permits->try_acquire();
    }
    bool recheck() { return bench.run(recheck_occupants(*bench.actor)); }
};

TEST(RecheckOccupants, a_stuck_tree_that_exited_by_itself_is_cleared_without_a_new_kill)
{
    StuckBench s;
    s.server->exit_with(0);
    rt::log::Capture capture;
    EXPECT_TRUE(s.recheck());
    EXPECT_FALSE(s.bench.actor->stuck_tree);
    EXPECT_EQ(s.server->kills(), 0u);
    EXPECT_TRUE(s.server->released());
    EXPECT_EQ(s.bench.handle->install_permits->available(), 1u);
    EXPECT_TRUE(capture.mentions("the process tree that outlived its kill is gone; this instance is usable again"));
}

TEST(RecheckOccupants, a_stuck_tree_still_running_is_killed_again_and_kept_when_the_kill_fails)
{
    {
        StuckBench s;
        EXPECT_TRUE(s.recheck());
        EXPECT_EQ(s.server->kills(), 1u);
        EXPECT_FALSE(s.bench.actor->stuck_tree);
    }
    {
        StuckBench s;
        s.server->kill_answers.push(core::fail(ward::testing::kill_unverified("1 process(es) were still in the job after 10s")));
        s.server->kill_answers.push(core::fail(ward::testing::kill_unverified("1 process(es) were still in the job after 10s")));
        rt::log::Capture capture;
        EXPECT_FALSE(s.recheck());
        EXPECT_EQ(s.server->kills(), 2u);
        ASSERT_TRUE(s.bench.actor->stuck_tree) << "a second failed kill keeps the tree where it was";
        EXPECT_FALSE(s.server->released());
        EXPECT_TRUE(s.bench.actor->install_permit);
        auto events = capture.events_for("ward_core::actor::machine::reap");
        ASSERT_FALSE(events.empty());
        EXPECT_EQ(events.back().message, "the stuck process tree is still there");
        EXPECT_NE(events.back().field("reason").find("could not be confirmed down"), std::string::npos);
    }
}

TEST(RecheckOccupants, an_orphan_that_refuses_leaves_a_stuck_tree_untouched)
{
    OrphanBench o;
    o.running->store(true);
    auto server = o.bench.processes->new_server();
    o.bench.actor->stuck_tree = std::make_unique<FakeServerProcess>(server);
    EXPECT_FALSE(o.recheck());
    EXPECT_EQ(server->kills(), 0u);
    EXPECT_TRUE(o.bench.actor->stuck_tree);
}

} // namespace
} // namespace ward::instance
