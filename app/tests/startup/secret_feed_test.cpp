/*
 * Checks that the secrets the reporter hides follow the admin passwords held in the instance
 * registry. The bench changes the registry directly under its entry lock, which announces nothing,
 * so the test publishes an event after each change made while the feed runs. The coroutine under
 * test runs on the bench's runtime, takes the passwords once at start and again after an event,
 * and hands them to the reporter. It works on another thread, so the results are awaited rather
 * than read once.
 */
#include "manager/scripted_actor.h"

#include <algorithm>
#include <boost/asio/co_spawn.hpp>
#include <boost/asio/detached.hpp>
#include <fmt/format.h>
#include <gtest/gtest.h>
#include <hostwarden/reporter/known_secrets.h>
#include <hostwarden/reporter/redaction.h>
#include <hostwarden/startup/secret_feed.h>
#include <string>
#include <vector>
#include <ward/instance/manager/registry.h>
#include <ward/rt/runtime.h>
#include <ward/testing/eventually.h>
#include <ward/testing/fake_process_control.h>
#include <ward/testing/temp_dir.h>

namespace hostwarden::secret_feed_tests {
namespace {

namespace core = ward::core;
namespace instance = ward::instance;

// Pads the number to the twelve digits of the last group, so 1 becomes 000000000001. A negative
// number would put a sign among them.
core::InstanceId id_of(int n) { return *core::InstanceId::parse(fmt::format("0190a6b2-7c3e-7000-8000-{:012}", n)); }

// The reporter may give no answer; that reads as an empty list, and the polling callers simply ask
// again.
std::vector<std::string> known()
{
    auto secrets = reporter::try_known_secrets();
    return secrets ? *secrets : std::vector<std::string> {};
}

// A registry of bare entries on a runtime of its own; the test adds and removes them as a create, an import or
// a deletion would, and publishes the event that follows such a change.
struct FeedBench {
    ward::testing::TempDir data { "secret-feed" };
    ward::rt::Runtime runtime { 1 };
    // A registry entry takes only the handle, so the remaining parts are kept here for the life of
    // the bench.
    std::vector<instance::testing::HandleParts> actors;
    std::shared_ptr<instance::InstanceManager> manager;

    FeedBench()
    {
        // The known secrets belong to the whole process, not to a bench, so they are cleared
        // before and after to keep tests from seeing each other's passwords.
        reporter::forget_known_secrets();
        instance::ManagerServices services;
        services.data_root = data.path;
        services.process_control = std::make_shared<ward::testing::FakeProcessControl>();
        manager = std::make_shared<instance::InstanceManager>(runtime.executor(), std::move(services));
    }
    FeedBench(FeedBench const&) = delete;
    FeedBench& operator=(FeedBench const&) = delete;
    ~FeedBench()
    {
        manager.reset();
        reporter::forget_known_secrets();
    }

    void add(int n, std::string password)
    {
        core::InstanceSpec spec;
        spec.id = id_of(n);
        spec.slug = fmt::format("inst{}", n);
        spec.name = fmt::format("Instance {}", n);
        spec.admin_password = std::move(password);
        auto parts = instance::testing::make_handle_parts(instance::InstanceState::stopped(), spec);
        // The feed may read the entries on its own thread at the same time, so the lock is held
        // until the function returns.
        auto held = manager->lock_entries();
        held.entries().emplace(spec.id, instance::InstanceEntry { spec, parts.handle });
        actors.push_back(std::move(parts));
    }
    void remove(int n)
    {
        auto held = manager->lock_entries();
        held.entries().erase(id_of(n));
    }
};

TEST(SecretFeed, the_reporter_knows_the_admin_passwords_the_registry_holds_as_they_change)
{
    FeedBench bench;
    bench.add(1, "first-Pa55");
    bench.add(2, "abc");
    // subscribe is called here, while the arguments are built, and not when the coroutine first
    // runs, so an event published straight afterwards is not missed.
    boost::asio::co_spawn(bench.runtime.executor(), startup::follow_instance_secrets(bench.manager, bench.manager->subscribe()), boost::asio::detached);
    EXPECT_TRUE(ward::testing::eventually([] { return known() == std::vector<std::string> { "first-Pa55" }; }))
        << "at start, without the password too short to hide";

    bench.add(3, "second-Pa55");
    bench.manager->publish_log_event(id_of(3), "created");
    EXPECT_TRUE(ward::testing::eventually([] { return known() == std::vector<std::string> { "first-Pa55", "second-Pa55" }; }));
    EXPECT_EQ(reporter::redact_report_text("rest login with second-Pa55 refused", {}), "rest login with <secret> refused");

    bench.remove(1);
    // The event names instance 3 although 1 was removed: news of one instance makes the feed read
    // the whole registry again.
    bench.manager->publish_log_event(id_of(3), "deleted the other");
    EXPECT_TRUE(ward::testing::eventually([] { return known() == std::vector<std::string> { "second-Pa55" }; }));
}

} // namespace
} // namespace hostwarden::secret_feed_tests
