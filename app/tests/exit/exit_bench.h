#pragma once

// The ways out over a state map of the test's own: the coordinator, a window that records (or refuses) the events
// it is sent, an exit request that records its codes, and, when asked for, an instance manager whose instances are
// actors the test plays, with a control plane double per instance.

#include "manager/scripted_actor.h"

#include <atomic>
#include <boost/asio/as_tuple.hpp>
#include <boost/asio/co_spawn.hpp>
#include <boost/asio/steady_timer.hpp>
#include <boost/asio/this_coro.hpp>
#include <boost/asio/use_awaitable.hpp>
#include <boost/asio/use_future.hpp>
#include <condition_variable>
#include <gtest/gtest.h>
#include <hostwarden/commands/state_map.h>
#include <hostwarden/exit/app_handle.h>
#include <hostwarden/exit/exit_coordinator.h>
#include <hostwarden/exit/exit_paths.h>
#include <hostwarden/shell/window_events.h>
#include <hostwarden/startup/app_state.h>
#include <mutex>
#include <ward/core/seams/control_plane.h>
#include <ward/instance/manager/registry.h>
#include <ward/rt/runtime.h>
#include <ward/rt/task_scope.h>
#include <ward/testing/fake_process_control.h>
#include <ward/testing/temp_dir.h>
#include <ward/testing/eventually.h>

namespace hostwarden::exit::testing {

using namespace std::chrono_literals;

/// Records the events it is sent; refuses every one while `refusing`.
class RecordingWindow final : public shell::WindowEvents {
public:
    std::atomic<bool> refusing { false };

    bool emit(std::string_view event, nlohmann::json const& payload) override { return emit_text(event, payload.dump()); }
    bool emit_text(std::string_view event, std::string_view payload) override
    {
        if (refusing)
            return false;
        std::lock_guard lock { m_mutex };
        m_sent.emplace_back(std::string { event }, nlohmann::json::parse(payload));
        return true;
    }
    std::vector<std::pair<std::string, nlohmann::json>> sent() const
    {
        std::lock_guard lock { m_mutex };
        return m_sent;
    }

private:
    mutable std::mutex m_mutex;
    std::vector<std::pair<std::string, nlohmann::json>> m_sent;
};

/// The exit requests the paths make; a test waits for them without sleeping.
class ExitRequests {
public:
    void record(int code)
    {
        std::lock_guard lock { m_mutex };
        m_codes.push_back(code);
        m_changed.notify_all();
    }
    std::vector<int> codes() const
    {
        std::lock_guard lock { m_mutex };
        return m_codes;
    }
    bool wait_for(std::size_t count, std::chrono::milliseconds budget = ward::testing::eventually_budget)
    {
        std::unique_lock lock { m_mutex };
        return m_changed.wait_for(lock, budget, [&] { return m_codes.size() >= count; });
    }

private:
    mutable std::mutex m_mutex;
    std::condition_variable m_changed;
    std::vector<int> m_codes;
};

/// A server's REST API as the exit paths use it: counts saves and shutdowns; `on_save` runs inside the save.
class ControlDouble final : public ward::core::ControlPlane {
public:
    std::atomic<int> saves { 0 };
    std::atomic<int> shutdowns { 0 };
    std::function<void()> on_save;
    /// A save that never answers (until cancelled).
    std::atomic<bool> hang_saves { false };
    std::string last_shutdown_message;
    std::uint32_t last_waittime { 99 };

    using Unit = boost::asio::awaitable<ward::core::CoreErrorOr<void>>;
    boost::asio::awaitable<ward::core::CoreErrorOr<ward::core::ServerInfo>> info() override { co_return ward::core::ServerInfo {}; }
    boost::asio::awaitable<ward::core::CoreErrorOr<std::vector<ward::core::PlayerInfo>>> players() override { co_return std::vector<ward::core::PlayerInfo> {}; }
    boost::asio::awaitable<ward::core::CoreErrorOr<ward::core::ServerMetrics>> metrics() override { co_return ward::core::ServerMetrics {}; }
    Unit announce(std::string) override { co_return ward::core::CoreErrorOr<void> {}; }
    Unit save() override
    {
        ++saves;
        if (on_save)
            on_save();
        if (hang_saves) {
            boost::asio::steady_timer forever { co_await boost::asio::this_coro::executor, std::chrono::hours { 1 } };
            co_await forever.async_wait(boost::asio::as_tuple(boost::asio::use_awaitable));
        }
        co_return ward::core::CoreErrorOr<void> {};
    }
    Unit shutdown(std::string message, std::uint32_t waittime) override
    {
        last_shutdown_message = std::move(message);
        last_waittime = waittime;
        ++shutdowns;
        co_return ward::core::CoreErrorOr<void> {};
    }
    Unit force_stop() override { co_return ward::core::CoreErrorOr<void> {}; }
    Unit kick(std::string, std::string) override { co_return ward::core::CoreErrorOr<void> {}; }
    Unit ban(std::string, std::string) override { co_return ward::core::CoreErrorOr<void> {}; }
    Unit unban(std::string) override { co_return ward::core::CoreErrorOr<void> {}; }
};

/// Whether the bench holds an application state (with a manager) or none.
enum class WithState { Yes, No };

struct ExitBench {
    ward::testing::TempDir data { "exit-bench" };
    ward::rt::Runtime runtime { 2 };
    std::shared_ptr<commands::StateMap> state = std::make_shared<commands::StateMap>();
    std::shared_ptr<RecordingWindow> window = std::make_shared<RecordingWindow>();
    std::shared_ptr<ExitCoordinator> coordinator = std::make_shared<ExitCoordinator>();
    std::shared_ptr<ExitRequests> exits = std::make_shared<ExitRequests>();
    std::shared_ptr<AppHandle> app;
    std::shared_ptr<ward::instance::InstanceManager> manager;
    std::vector<ward::instance::testing::HandleParts> puppets;
    std::map<ward::core::InstanceId, std::shared_ptr<ControlDouble>> controls;

    explicit ExitBench(WithState with_state = WithState::Yes, ExitPolicy policy = shortened())
    {
        state->manage(std::make_shared<shell::TypedEvents>(shell::application_events()));
        state->manage<shell::WindowEvents>(window);
        state->manage(coordinator);
        app = make_app_handle(*state, runtime.executor(), [exits = exits](int code) { exits->record(code); }, policy);
        state->manage(app);
        if (with_state == WithState::No)
            return;
        ward::instance::ManagerServices services;
        services.data_root = data.path;
        services.process_control = std::make_shared<ward::testing::FakeProcessControl>();
        services.control_plane_factory = std::make_shared<ward::instance::ControlFactory const>([this](ward::core::InstanceSpec const& spec) {
            return std::static_pointer_cast<ward::core::ControlPlane>(controls.at(spec.id));
        });
        services.notifier = std::make_shared<ward::core::NoopNotifier>();
        manager = std::make_shared<ward::instance::InstanceManager>(runtime.executor(), std::move(services));
        state->manage(std::make_shared<startup::AppState>(startup::AppState {
            .settings_store = appsettings::AppSettingsStore { data / "app.json" },
            .data_root = data.path,
            .manager = manager,
            .notifier = {},
            .steam = {},
            .create_lock = {},
            .launch_at_login = {},
            .file_manager = {},
        }));
    }

    ~ExitBench()
    {
        app->tasks->cancel();
        app->tasks->wait_idle(ward::testing::eventually_budget);
        if (manager) {
            manager->tasks().cancel();
            manager->tasks().wait_idle(ward::testing::eventually_budget);
        }
    }

    // The shared budget, so that no watchdog acts while a test is still arranging its case, however slowly a loaded
    // machine runs it, and a session end's drain is never cut short of finishing; a test about a deadline sets its own.
    static ExitPolicy shortened()
    {
        return { .ack_budget = ward::testing::eventually_budget, .answer_budget = ward::testing::eventually_budget,
            .session_end_budget = ward::testing::eventually_budget, .drain_poll = 5ms };
    }
    static ExitPolicy with_deadlines(std::chrono::milliseconds ack, std::chrono::milliseconds answer)
    {
        auto policy = shortened();
        policy.ack_budget = ack;
        policy.answer_budget = answer;
        return policy;
    }

    /// An instance in the given state; its control plane is a double of its own.
    ward::core::InstanceSpec add(std::string slug, ward::instance::InstanceState initial)
    {
        ward::core::InstanceSpec added;
        added.id = ward::core::InstanceId::mint();
        added.name = slug;
        added.slug = std::move(slug);
        added.install_dir = data.path / added.slug;
        added.ports = { 0, 0, 8212 };
        controls[added.id] = std::make_shared<ControlDouble>();
        puppets.push_back(ward::instance::testing::make_handle_parts(std::move(initial), added));
        auto held = manager->lock_entries();
        held.entries().insert_or_assign(added.id, ward::instance::InstanceEntry { added, puppets.back().handle });
        return added;
    }

    template<typename T>
    T run(boost::asio::awaitable<T> work)
    {
        return boost::asio::co_spawn(runtime.executor(), std::move(work), boost::asio::use_future).get();
    }
    void run(boost::asio::awaitable<void> work) { boost::asio::co_spawn(runtime.executor(), std::move(work), boost::asio::use_future).get(); }

    std::size_t prompts() const
    {
        std::size_t count = 0;
        for (auto const& [name, payload] : window->sent())
            count += name == "app-exit-requested";
        return count;
    }
};

} // namespace hostwarden::exit::testing
