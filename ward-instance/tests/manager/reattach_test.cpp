#include "manager/load_support.h"

#include <gtest/gtest.h>
#include <ward/instance/manager/reattach.h>
#include <ward/rt/log.h>

namespace ward::instance::reattach_tests {
namespace {

namespace fs = std::filesystem;
using testing::LoadBench;

bool mentions(std::string_view text, std::string_view part) { return text.find(part) != std::string_view::npos; }

/// A record and an instance definition that pass every check, and checks that say so; each case spoils one thing.
struct RecordCase {
    char const* what;
    std::function<void(core::RuntimeRecord&, core::InstanceSpec&, ReattachChecks&)> spoil;
    ReattachVerdict::Kind kind;
    bool drop_record;
    std::string why; // Empty for Proven; else a part of the text.
};

TEST(ReattachChecks, a_record_is_judged_by_its_checks_in_order)
{
    using Kind = ReattachVerdict::Kind;
    std::vector<RecordCase> const cases {
        { "everything matches", [](auto&, auto&, auto&) { }, Kind::Proven, false, "" },
        { "the Linux launcher script", [](auto& r, auto&, auto&) { r.exe = "/srv/alpha/PalServer.sh"; }, Kind::Proven, false, "" },
        { "the Windows server's name", [](auto& r, auto&, auto&) { r.exe = "/srv/alpha/Pal/Binaries/Win64/PalServer-Win64-Shipping-Cmd.exe"; },
            Kind::Proven, false, "" },
        { "another instance's record", [](auto& r, auto&, auto&) { r.instance_id = testing::numbered_id(9); }, Kind::Stale, true,
            "the reattach record is for instance " + testing::numbered_id(9).text() + ", not " + testing::numbered_id(1).text() },
        { "another folder", [](auto&, auto&, auto& c) { c.same_path = [](fs::path const&, fs::path const&) { return false; }; }, Kind::Stale, true,
            "the reattach record names install directory /srv/alpha and this instance's is /srv/alpha" },
        { "another REST port", [](auto& r, auto&, auto&) { r.rest_port = 9999; }, Kind::Stale, true,
            "the reattach record names REST port 9999 and this instance's is 8212" },
        { "not a server binary", [](auto& r, auto&, auto&) { r.exe = "/srv/alpha/bash"; }, Kind::Stale, true,
            "the reattach record's executable (/srv/alpha/bash) is not a Palworld server binary inside /srv/alpha" },
        { "a name only alike", [](auto& r, auto&, auto&) { r.exe = "/srv/alpha/palserver.sh"; }, Kind::Stale, true, "is not a Palworld server binary" },
        { "outside the folder", [](auto& r, auto&, auto&) { r.exe = "/srv/alphabet/PalServer.sh"; }, Kind::Stale, true, "is not a Palworld server binary" },
        { "the folder itself", [](auto& r, auto&, auto&) { r.exe = "/srv/alpha"; }, Kind::Stale, true, "is not a Palworld server binary" },
        { "a parent step in the path", [](auto& r, auto&, auto&) { r.exe = "/srv/alpha/../beta/PalServer.sh"; }, Kind::Stale, true,
            "is not a Palworld server binary" },
        { "a parent step in the folder", [](auto& r, auto& s, auto&) {
                s.install_dir = "/srv/x/../alpha";
                r.install_dir = s.install_dir;
                r.exe = "/srv/x/../alpha/PalServer.sh";
            },
            Kind::Stale, true, "is not a Palworld server binary" },
        { "no process", [](auto&, auto&, auto& c) { c.creation_time = [](std::uint32_t) { return CreationTime::no_process(); }; }, Kind::Stale, true,
            "nothing holds pid 4242 any more" },
        { "start time unreadable", [](auto&, auto&, auto& c) { c.creation_time = [](std::uint32_t) { return CreationTime::cannot_tell(); }; },
            Kind::Stale, false, "the host would not say when the process holding pid 4242 started" },
        { "a later process", [](auto&, auto&, auto& c) { c.creation_time = [](std::uint32_t) { return CreationTime::of(78); }; }, Kind::Stale, true,
            "pid 4242 is now a different process (recorded start time 77, the host reports 78)" },
        { "executable unreadable",
            [](auto&, auto&, auto& c) {
                c.file_kind = [](fs::path const&) -> std::expected<fs::file_type, std::error_code> {
                    return std::unexpected(std::make_error_code(std::errc::permission_denied));
                };
            },
            Kind::LiveRefused, false, "its server executable (/srv/alpha/Pal/Binaries/Linux/PalServer-Linux-Shipping) could not be read (" },
        { "executable a folder", [](auto&, auto&, auto& c) { c.file_kind = [](fs::path const&) { return std::expected<fs::file_type, std::error_code> { fs::file_type::directory }; }; },
            Kind::LiveRefused, false, "its server executable (/srv/alpha/Pal/Binaries/Linux/PalServer-Linux-Shipping) is not a file" },
        { "elevation unknown", [](auto&, auto&, auto& c) { c.elevation = [](std::uint32_t) { return Elevation::Unknown; }; }, Kind::LiveRefused, false,
            "Hostwarden could not tell whether the running server process (pid 4242) is elevated" },
        { "elevated, we are not", [](auto&, auto&, auto& c) { c.elevation = [](std::uint32_t) { return Elevation::Yes; }; }, Kind::LiveRefused, false,
            "the running server process (pid 4242) is elevated, and Hostwarden will not take over supervision" },
        { "elevated, ours unknown",
            [](auto&, auto&, auto& c) {
                c.elevation = [](std::uint32_t) { return Elevation::Yes; };
                c.self_elevated = Elevation::Unknown;
            },
            Kind::LiveRefused, false, "is elevated" },
        { "elevated, and so are we",
            [](auto&, auto&, auto& c) {
                c.elevation = [](std::uint32_t) { return Elevation::Yes; };
                c.self_elevated = Elevation::Yes;
            },
            Kind::Proven, false, "" },
        { "build unreadable",
            [](auto&, auto&, auto& c) {
                c.installed_buildid = [](fs::path const&) -> core::CoreErrorOr<std::optional<std::uint64_t>> { return core::fail(core::CoreError::steam("bad manifest")); };
            },
            Kind::LiveRefused, false, "the installed build of /srv/alpha could not be read (steam error: bad manifest)" },
        { "no build", [](auto&, auto&, auto& c) { c.installed_buildid = [](fs::path const&) { return core::CoreErrorOr<std::optional<std::uint64_t>> {}; }; },
            Kind::LiveRefused, false, "no Steam build is recorded as installed in /srv/alpha any more" },
        { "another build", [](auto& r, auto&, auto&) { r.buildid = "99"; }, Kind::LiveRefused, false,
            "the running server is build 99 and /srv/alpha now has build 100 installed" },
    };
    for (auto const& c : cases) {
        auto spec = testing::test_spec("/srv/alpha");
        spec.id = testing::numbered_id(1);
        core::RuntimeRecord record;
        record.instance_id = spec.id;
        record.pid = 4242;
        record.process_start_time = 77;
        record.exe = "/srv/alpha/Pal/Binaries/Linux/PalServer-Linux-Shipping";
        record.install_dir = "/srv/alpha";
        record.rest_port = spec.ports.rest;
        record.buildid = "100";
        ReattachChecks checks {
            .same_path = [](fs::path const& a, fs::path const& b) { return a == b; },
            .creation_time = [](std::uint32_t pid) { return pid == 4242 ? CreationTime::of(77) : CreationTime::no_process(); },
            .file_kind = [](fs::path const&) { return std::expected<fs::file_type, std::error_code> { fs::file_type::regular }; },
            .elevation = [](std::uint32_t) { return Elevation::No; },
            .self_elevated = Elevation::No,
            .installed_buildid = [](fs::path const&) { return core::CoreErrorOr<std::optional<std::uint64_t>> { std::uint64_t { 100 } }; },
        };
        c.spoil(record, spec, checks);
        auto verdict = check_reattach_record(record, spec, checks);
        EXPECT_EQ(verdict.kind, c.kind) << c.what << ": " << verdict.why;
        EXPECT_EQ(verdict.drop_record, c.drop_record) << c.what;
        if (c.why.empty()) {
            EXPECT_TRUE(verdict.why.empty()) << c.what;
        } else {
            EXPECT_TRUE(mentions(verdict.why, c.why)) << c.what << ": " << verdict.why;
        }
    }
}

/// One profile with a survivor whose adoption and REST answer each test scripts.
struct SurvivorCase {
    LoadBench bench;
    core::InstanceSpec spec = bench.installed(1, "alpha");

    SurvivorCase() { bench.store(spec); }
    /// The survivor's world is this install's.
    void own_world() { std::filesystem::create_directories(spec.install_dir / "Pal" / "Saved" / "SaveGames" / "0" / testing::world_guid); }
    std::shared_ptr<ward::testing::FakeServer> adoptable()
    {
        bench.survivor(spec, 4242, 77);
        auto server = bench.processes->new_server();
        bench.processes->adopt_answers.push(server);
        return server;
    }
};

TEST(StartupReattach, a_proven_survivor_serving_its_own_world_is_running_again)
{
    SurvivorCase test;
    test.own_world();
    test.adoptable();
    test.bench.planes->serve(test.spec.id, testing::world_guid);

    ASSERT_TRUE(test.bench.load());
    EXPECT_EQ(test.bench.manager->instance_state(test.spec.id), InstanceState::running(Health::Healthy));
    auto adoptions = test.bench.processes->adoptions();
    ASSERT_EQ(adoptions.size(), 1u);
    EXPECT_EQ(adoptions[0].record.pid, 4242u);
    auto events = test.bench.events();
    EXPECT_EQ(LoadBench::logs_of(events, test.spec.id),
        std::vector<std::string> {
            "Reconnected to this server: it kept running while Hostwarden was closed, and is being supervised again." });
    EXPECT_TRUE(std::none_of(events.begin(), events.end(), [](auto const& e) { return std::holds_alternative<event::ForeignServer>(e.kind); }));
    EXPECT_TRUE(test.bench.record_exists(test.spec.id));
}

// A world with no folder in the install may be a stranger's, or that of a proven survivor that has never saved: the
// load hands the survivor to its actor, which proves the listener through the instance's proof. Without one (as
// here) nothing proves the answer the survivor's, and the instance ends Broken naming the stranger's world.
TEST(StartupReattach, a_proven_survivor_serving_a_world_with_no_folder_is_left_to_its_actor_to_prove)
{
    SurvivorCase test;
    test.adoptable();
    test.bench.planes->serve(test.spec.id, testing::world_guid); // No such world folder in the install.

    rt::log::Capture capture;
    ASSERT_TRUE(test.bench.load());
    EXPECT_TRUE(capture.mentions("a proven survivor answered its REST port with a world that has no folder in this install; handing it to its actor"));
    auto const broken = InstanceState::broken(served_install_text("alpha", testing::world_guid, false));
    EXPECT_TRUE(ward::testing::eventually([&] { return test.bench.manager->instance_state(test.spec.id) == broken; }))
        << test.bench.manager->instance_state(test.spec.id)->text();
    EXPECT_TRUE(capture.mentions("the reattach candidate's REST port is answering for a world that is not in this install"));
    EXPECT_FALSE(capture.mentions("reconnected to a server that outlived a previous run of Hostwarden"));
}

TEST(StartupReattach, a_proven_survivor_that_does_not_answer_is_handed_to_its_actor_starting)
{
    SurvivorCase test;
    test.adoptable();
    test.bench.planes->of(test.spec.id)->answers.info.push(core::fail(core::CoreError::api("timed out reading the response")));

    rt::log::Capture capture;
    ASSERT_TRUE(test.bench.load());
    std::string loaded_as;
    for (auto const& event : capture.events())
        if (event.message == "instance loaded")
            loaded_as = event.field("state");
    EXPECT_EQ(loaded_as, "Starting") << "the actor confirms the server from there";
    EXPECT_TRUE(capture.mentions("a proven survivor did not answer its REST port inside the startup probe's budget"));
}

TEST(StartupReattach, a_record_whose_process_is_gone_is_dropped_with_the_exited_notice)
{
    SurvivorCase test;
    test.bench.survivor(test.spec, 4242, 77);
    test.bench.creation_times->erase(4242);

    ASSERT_TRUE(test.bench.load());
    EXPECT_FALSE(test.bench.record_exists(test.spec.id));
    EXPECT_EQ(test.bench.manager->instance_state(test.spec.id), InstanceState::stopped());
    EXPECT_EQ(LoadBench::logs_of(test.bench.events(), test.spec.id),
        std::vector<std::string> { "PalServer (pid 4242) exited while Hostwarden was closed; not restarted because it may have been stopped on purpose." });
    EXPECT_TRUE(test.bench.processes->adoptions().empty());
}

TEST(StartupReattach, a_process_whose_start_cannot_be_read_keeps_its_record_and_the_instance_broken)
{
    SurvivorCase test;
    test.bench.survivor(test.spec, 4242, 77);
    (*test.bench.creation_times)[4242] = CreationTime::cannot_tell();

    ASSERT_TRUE(test.bench.load());
    EXPECT_TRUE(test.bench.record_exists(test.spec.id));
    auto state = test.bench.manager->instance_state(test.spec.id);
    ASSERT_TRUE(state && state->is<state::Broken>());
    EXPECT_EQ(state->get_if<state::Broken>()->reason.find(
                  "Hostwarden cannot tell whether the server it started earlier for alpha is still running: this computer would not say when process "
                  "4242 started."),
        0u);
    EXPECT_TRUE(mentions(state->get_if<state::Broken>()->reason, "end it (the system monitor or kill on Linux)"));
}

TEST(StartupReattach, a_refused_survivor_is_broken_and_the_operator_is_told)
{
    LoadBench bench { LoadBench::Options { .survivor_elevation = Elevation::Yes } };
    auto spec = bench.installed(1, "alpha");
    bench.store(spec);
    bench.survivor(spec, 4242, 77);

    ASSERT_TRUE(bench.load());
    auto state = bench.manager->instance_state(spec.id);
    ASSERT_TRUE(state && state->is<state::Broken>());
    auto const& reason = state->get_if<state::Broken>()->reason;
    EXPECT_EQ(reason.find("a server Hostwarden started earlier is still running for alpha, and Hostwarden cannot reconnect to it: the running server "
                          "process (pid 4242) is elevated"),
        0u)
        << reason;
    EXPECT_TRUE(mentions(reason, "End the PalServer process (the system monitor or kill on Linux) and start the instance again."));
    EXPECT_EQ(LoadBench::logs_of(bench.events(), spec.id), std::vector<std::string> { reason });
    EXPECT_TRUE(bench.processes->adoptions().empty());
}

TEST(StartupReattach, a_stopped_install_served_by_a_stranger_is_broken_and_reported)
{
    LoadBench bench;
    auto spec = bench.installed(1, "alpha");
    bench.store(spec);
    bench.planes->serve(spec.id, testing::world_guid);

    ASSERT_TRUE(bench.load());
    EXPECT_EQ(bench.manager->instance_state(spec.id), InstanceState::broken(served_install_text("alpha", testing::world_guid, false)));
}

TEST(StartupReattach, an_install_whose_port_settles_nothing_stays_stopped)
{
    struct Case {
        char const* what;
        core::CoreErrorOr<core::ServerInfo> answer;
    };
    std::vector<Case> const cases {
        { "connection refused", core::fail(core::CoreError::api("connection refused")) },
        { "no world yet", core::ServerInfo {} },
        { "another failure", core::fail(core::CoreError::api("connection reset")) },
    };
    for (auto const& c : cases) {
        LoadBench bench;
        auto spec = bench.installed(1, "alpha");
        bench.store(spec);
        bench.planes->of(spec.id)->answers.info.push(c.answer);
        ASSERT_TRUE(bench.load()) << c.what;
        EXPECT_EQ(bench.manager->instance_state(spec.id), InstanceState::stopped()) << c.what;
    }
}

TEST(StartupReattach, without_process_functions_no_record_is_read)
{
    LoadBench bench { LoadBench::Options { .process_functions = false } };
    auto spec = bench.installed(1, "alpha");
    bench.store(spec);
    bench.survivor(spec, 4242, 77);
    bench.creation_times->erase(4242);
    ASSERT_TRUE(bench.load());
    EXPECT_TRUE(bench.record_exists(spec.id));
    EXPECT_TRUE(LoadBench::logs_of(bench.events(), spec.id).empty());
}

} // namespace
} // namespace ward::instance::reattach_tests
