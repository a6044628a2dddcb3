#include <boost/asio/this_coro.hpp>
#include <fmt/format.h>
#include <hostwarden/events/manager_forwarder.h>
#include <hostwarden/events/ui_event.h>
#include <hostwarden/wire/overloaded.h>
#include <set>
#include <ward/rt/log.h>
#include "events/log_target.h"

namespace hostwarden::events {

namespace asio = boost::asio;
namespace ev = ward::instance::event;
using ward::core::InstanceId;
using ward::instance::InstanceState;
using ward::instance::StateKind;

namespace {

bool is_running(InstanceState const& state) { return state.kind() == StateKind::Running; }

// The forwarder's own state for one run of its task.
struct Forwarder {
    ForwarderInputs inputs;
    ward::rt::Clock& clock;
    asio::any_io_executor executor;
    PollTable polls;

    void start_poll_locked(InstanceId id)
    {
        auto cell = std::make_shared<ProcessSampleCell>();
        auto task = inputs.poll(PollTaskStart { id, cell, inputs.events, inputs.writes });
        polls.entries().insert_or_assign(id, PollTable::Entry { inputs.tasks->spawn(std::move(task), "poll task"), cell });
    }

    // After a state was sent: one poll task per running instance, none for any other state.
    void adjust_poll(InstanceId id, InstanceState const& state)
    {
        std::lock_guard lock { polls.mutex() };
        auto entry = polls.entries().find(id);
        if (is_running(state)) {
            if (entry == polls.entries().end() || entry->second.task.finished())
                start_poll_locked(id);
            return;
        }
        if (entry != polls.entries().end()) {
            entry->second.task.cancel();
            polls.entries().erase(entry);
        }
    }

    void store_sample(InstanceId id, ev::RssSample const& sample)
    {
        std::lock_guard lock { polls.mutex() };
        auto entry = polls.entries().find(id);
        if (entry != polls.entries().end())
            entry->second.samples->store(ProcessSample { sample.rss_mb, sample.cpu_pct });
    }

    // NB: every value handed to a coroutine inside a co_await is named first (see the toolchain traps).
    asio::awaitable<bool> send(InstanceId id, UiEventKind kind)
    {
        auto event = build_ui_event(id, std::move(kind), clock);
        co_return co_await inputs.events.send(std::move(event));
    }

    // Matches the poll tasks to the registry; with `announce`, tells the console and re-sends every state.
    asio::awaitable<bool> resync(bool announce)
    {
        auto snapshot = inputs.registry();
        std::set<InstanceId> running;
        for (auto const& [id, state] : snapshot)
            if (is_running(state))
                running.insert(id);
        {
            std::lock_guard lock { polls.mutex() };
            std::erase_if(polls.entries(), [](auto const& entry) { return entry.second.task.finished(); });
            for (auto it = polls.entries().begin(); it != polls.entries().end();) {
                if (running.contains(it->first)) {
                    ++it;
                    continue;
                }
                it->second.task.cancel();
                it = polls.entries().erase(it);
            }
            for (auto id : running)
                if (!polls.entries().contains(id))
                    start_poll_locked(id);
        }
        if (!announce)
            co_return true;
        // With an empty registry the line belongs to an id that names no instance.
        auto owner = snapshot.empty() ? InstanceId::mint() : snapshot.front().first;
        UiEventKind sentence = kind::Log { resync_sentence(snapshot.size()) };
        if (!co_await send(owner, std::move(sentence)))
            co_return false;
        for (auto& [id, state] : snapshot) {
            UiEventKind current = kind::State { std::move(state) };
            if (!co_await send(id, std::move(current)))
                co_return false;
        }
        co_return true;
    }

    // One manager event: its live event first, then the poll table; false once the event queue is closed.
    asio::awaitable<bool> handle(ward::instance::ManagerEvent event)
    {
        if (auto const* sample = std::get_if<ev::RssSample>(&event.kind)) {
            store_sample(event.instance, *sample);
            co_return true;
        }
        auto converted = ui_event_kind_of(event.kind);
        if (converted && !co_await send(event.instance, std::move(*converted)))
            co_return false;
        if (auto const* state = std::get_if<ev::State>(&event.kind))
            adjust_poll(event.instance, state->state);
        co_return true;
    }
};

} // namespace

PollTable::~PollTable()
{
    std::lock_guard lock { m_mutex };
    for (auto& [id, entry] : m_entries)
        entry.task.cancel();
    m_entries.clear();
}

std::optional<UiEventKind> ui_event_kind_of(ward::instance::EventKind const& event)
{
    using Result = std::optional<UiEventKind>;
    return std::visit(wire::Overloaded {
                          [](ev::State const& e) -> Result { return kind::State { e.state }; },
                          [](ev::Log const& e) -> Result { return kind::Log { e.message, e.notice, e.profile_path }; },
                          [](ev::RssRestartTriggered const& e) -> Result {
                              return kind::Log { fmt::format("memory watchdog restarted the server at {} MB resident", e.rss_mb) };
                          },
                          [](ev::RssSample const&) -> Result { return std::nullopt; },
                          [](ev::InstallProgress const& e) -> Result {
                              return kind::InstallProgress { std::string { e.stage }, e.pct, static_cast<double>(e.downloaded_mb),
                                                             static_cast<double>(e.total_mb) };
                          },
                          [](ev::UpdateAvailable const& e) -> Result {
                              std::optional<double> installed;
                              if (e.installed)
                                  installed = static_cast<double>(*e.installed);
                              return kind::UpdateAvailable { installed, static_cast<double>(e.remote) };
                          },
                          [](ev::ForeignServer const&) -> Result { return std::nullopt; },
                          [](ev::StopScheduled const& e) -> Result { return kind::StopScheduled { unix_ms(e.deadline), e.message }; },
                          [](ev::StopCancelled const&) -> Result { return kind::StopCancelled {}; },
                          [](ev::CatalogDrift const& e) -> Result { return kind::CatalogDrift { e.new_keys, e.removed_keys, e.changed_defaults }; },
                      },
                      event);
}

std::string resync_sentence(std::size_t instances)
{
    return fmt::format("event stream fell behind; {} server states resynced from the registry", instances);
}

asio::awaitable<void> forward_manager_events(ForwarderInputs inputs)
{
    auto& clock = inputs.clock ? *inputs.clock : ward::rt::real_clock();
    // NB: named first: g++ 12 mis-builds an aggregate whose initialiser list holds a co_await.
    auto executor = co_await asio::this_coro::executor;
    Forwarder forwarder { std::move(inputs), clock, std::move(executor), {} };
    // The start-up resync: poll tasks for servers already running, nothing sent. What the manager publishes
    // meanwhile waits in the broadcast, whose receiver was taken before.
    if (!co_await forwarder.resync(false))
        co_return;
    for (;;) {
        auto item = co_await forwarder.inputs.manager_events.recv();
        if (auto* event = std::get_if<ward::instance::ManagerEvent>(&item)) {
            if (!co_await forwarder.handle(std::move(*event)))
                co_return;
            continue;
        }
        if (auto const* lagged = std::get_if<ward::rt::Lagged>(&item)) {
            ward::rt::log::warn(pump_log_target, "manager event stream lagged; resyncing from the registry", { { "missed", lagged->missed } });
            if (!co_await forwarder.resync(true))
                co_return;
            continue;
        }
        co_return; // The manager's broadcast is closed (or the wait was cancelled).
    }
    // Leaving the frame destroys the poll table, which aborts every poll task.
}

} // namespace hostwarden::events
