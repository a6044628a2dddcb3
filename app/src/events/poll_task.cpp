/*
 * Polls one server instance over REST and turns the answers into UI events and stored metrics
 * samples. A single loop waits for three deadlines and for the result of a running sample write,
 * and handles one of them at a time, so the roster, the last metrics and the report slots need no
 * lock. A counter poll leaves its answer in memory; the store tick later hands it to a separate
 * write task, which reports back through a mailbox. The loop ends on cancellation or a closed
 * event queue, and it is not entered when the instance has no spec.
 */
#include <algorithm>
#include <boost/asio/co_spawn.hpp>
#include <boost/asio/this_coro.hpp>
#include <exception>
#include <hostwarden/reporter/player_names.h>
#include <hostwarden/events/poll_report_limiter.h>
#include <hostwarden/events/poll_roster.h>
#include <hostwarden/events/poll_task.h>
#include <limits>
#include <variant>
#include <hostwarden/events/ui_event.h>
#include <ward/api/rest_client.h>
#include <ward/proc/rest_listener_proof.h>
#include <ward/rt/log.h>
#include "events/log_target.h"
#include <ward/rt/error.h>

namespace hostwarden::events {

namespace asio = boost::asio;
namespace log = ward::rt::log;

namespace {

constexpr std::string_view persist_failed_message = "failed to persist a metrics sample";

namespace persist {
struct Stored { };
// The write ran to its end and the sink returned an error, as opposed to throwing one.
struct StoreFailed {
    ward::core::CoreError error;
};
/// The write's task failed instead of finishing (the sink threw).
struct TaskFailed {
    std::string error;
};
} // namespace persist

using PersistOutcome = std::variant<persist::Stored, persist::StoreFailed, persist::TaskFailed>;
using PersistSender = ward::rt::MailboxSender<PersistOutcome>;

/// One sample write, a task of the pump's writes: the poll task never waits for it, and it runs to its end even
/// when the poll task has ended (its outcome then finds the channel closed and is dropped).
asio::awaitable<void> persist_metric_sample(MetricSampleSink sink, MetricSample sample, PersistSender results)
{
    // Success is assumed first, so the two failure branches only overwrite it and the single send
    // at the end covers every result.
    PersistOutcome outcome = persist::Stored {};
    try {
        // The call to the sink sits inside the try together with its await, so a sink that throws
        // at once still yields an outcome. Without an outcome m_persist_in_flight would stay set
        // and no later sample would be written.
        auto write = sink(std::move(sample));
        auto stored = co_await std::move(write);
        if (!stored)
            outcome = persist::StoreFailed { std::move(stored).error() };
    } catch (...) {
        outcome = persist::TaskFailed { ward::rt::exception_text(std::current_exception(), "the sample write ended with an exception that is not a std::exception") };
    }
    // At most one write is in flight per task, so the channel of capacity one always has room.
    results.try_send(std::move(outcome));
}

enum class Flow { Continue, End };

class PollTask {
public:
    // Member order matters: m_clock reads m_inputs after the argument was moved into it, and the
    // deadlines read m_clock. All three deadlines start at the current time, so the first polls
    // are due as soon as run() begins rather than one period later.
    PollTask(asio::any_io_executor executor, PollTaskInputs inputs, ward::core::InstanceSpec spec)
        : m_executor(std::move(executor))
        , m_inputs(std::move(inputs))
        , m_spec(std::move(spec))
        , m_clock(m_inputs.clock ? *m_inputs.clock : ward::rt::real_clock())
        , m_persist(ward::rt::make_mailbox<PersistOutcome>(1))
        , m_counters_tick(ward::rt::Deadline::at_time(m_clock, m_clock.now()))
        , m_players_tick(ward::rt::Deadline::at_time(m_clock, m_clock.now()))
        , m_store_tick(ward::rt::Deadline::at_time(m_clock, m_clock.now()))
    {
        if (m_inputs.make_client)
            m_client = m_inputs.make_client(m_spec);
        else
            m_client = ward::api::box_poll_rest_client(m_spec, m_inputs.rest_proofs ? m_inputs.rest_proofs->for_instance(m_spec.id) : nullptr);
        if (!m_inputs.pick_first)
            m_inputs.pick_first = random_first_source();
    }

    asio::awaitable<void> run()
    {
        for (;;) {
            // Built anew in each round because the in-flight flag may have changed since the last
            // one.
            auto persist_outcome = source_when(m_persist.second, m_persist_in_flight);
            // The case labels below are the positions of the sources in this call, and the 4 is
            // their count. Adding, removing or reordering a source means changing the labels and
            // the count together.
            auto which = co_await first_ready_from(
                m_inputs.pick_first(4), m_counters_tick, m_players_tick, persist_outcome, m_store_tick);
            if (!which)
                co_return;
            Flow flow = Flow::Continue;
            switch (*which) {
            case 0:
                // The next deadline is set before the poll, so the period runs from the start of a
                // poll and not from its end. With a period of 5 s and an answer that takes 2 s,
                // the next poll is due 3 s after this one finishes.
                m_counters_tick = ward::rt::Deadline::in(m_clock, m_inputs.periods.counters);
                flow = co_await poll_counters();
                break;
            case 1:
                m_players_tick = ward::rt::Deadline::in(m_clock, m_inputs.periods.players);
                flow = co_await poll_players();
                break;
            case 2:
                flow = co_await take_persist_outcome();
                break;
            case 3:
                m_store_tick = ward::rt::Deadline::in(m_clock, m_inputs.periods.store);
                store_sample();
                break;
            }
            // Cancellation does not throw in this task, so it has to be read from the state after
            // each step.
            if (flow == Flow::End || co_await aborted())
                co_return;
        }
    }

private:
    // An abort also ends a REST call in flight; its failure is then no news for the operator.
    static asio::awaitable<bool> aborted()
    {
        auto state = co_await asio::this_coro::cancellation_state;
        co_return state.cancelled() != asio::cancellation_type::none;
    }

    // Waits for room; a closed queue (the batcher is gone) ends the task.
    // NB: callers name the kind before the co_await; g++ 12 destroys a braced argument built inside it twice.
    asio::awaitable<Flow> send(UiEventKind kind)
    {
        auto event = build_ui_event(m_inputs.instance, std::move(kind), unix_ms(m_clock.system_now()));
        auto sent = co_await m_inputs.events.send(std::move(event));
        co_return sent ? Flow::Continue : Flow::End;
    }

    // Sends an error event unless the limiter holds it back; a withheld report still lets the loop
    // continue. Metrics, players and sample writes have a slot each, and a success clears only its
    // own, so one failing source does not disturb the reporting of another.
    asio::awaitable<Flow> report(ReportSlot& slot, std::string message)
    {
        if (!should_report_poll_error(slot, message, m_clock.now()))
            co_return Flow::Continue;
        UiEventKind error = kind::Error { std::move(message) };
        co_return co_await send(std::move(error));
    }

    asio::awaitable<Flow> poll_counters()
    {
        auto answer = co_await m_client->metrics();
        if (co_await aborted())
            co_return Flow::End;
        if (!answer) {
            auto error = answer.error().text();
            log::debug(pump_log_target, "metrics poll failed", { { "instance", m_inputs.instance }, { "error", error } });
            auto message = "metrics poll failed: " + error;
            co_return co_await report(m_metrics_report, std::move(message));
        }
        // Built before the next line moves the answer away.
        UiEventKind event = metrics_event_of(*answer, m_inputs.process_sample->load());
        // Kept through later failed polls, so a store tick can still write the last good answer.
        m_last_metrics = std::move(*answer);
        m_metrics_report.clear();
        co_return co_await send(std::move(event));
    }

    // Derives joins and leaves by comparing each list with the roster of the last successful poll.
    // A failed poll leaves that roster alone, so changes during an outage appear with the first
    // answer after it. A roster of A and B followed by a list of B and C gives a join for C and a
    // leave for A.
    asio::awaitable<Flow> poll_players()
    {
        auto answer = co_await m_client->players();
        if (co_await aborted())
            co_return Flow::End;
        if (!answer) {
            auto error = answer.error().text();
            log::debug(pump_log_target, "players poll failed", { { "instance", m_inputs.instance }, { "error", error } });
            auto message = "players poll failed: " + error;
            co_return co_await report(m_players_report, std::move(message));
        }
        auto entries = roster_entries(*answer);
        std::vector<std::string> names;
        names.reserve(answer->size());
        for (auto const& player : *answer)
            names.push_back(player.name);
        // Done before the baseline check, so players who were already online at the start are
        // remembered by name although they are not announced.
        reporter::remember_player_names(names);

        if (!m_has_baseline) {
            // The first list after a start is only recorded: nobody already on the server is announced.
            m_roster = make_roster(entries);
            m_has_baseline = true;
            m_players_report.clear();
            co_return Flow::Continue;
        }
        // The comparison needs the old roster, so it must come before the replacement on the next
        // line.
        auto diff = diff_roster(m_roster, entries);
        m_roster = make_roster(entries);
        m_players_report.clear();
        for (auto& name : diff.joined) {
            // The notice is built while name still holds its text; the event below moves it away.
            queue_join_notice(m_inputs.joins, player_joined_notice(m_inputs.instance, m_spec.name, name));
            UiEventKind joined = kind::PlayerJoined { std::move(name) };
            if (co_await send(std::move(joined)) == Flow::End)
                co_return Flow::End;
        }
        for (auto& name : diff.left) {
            UiEventKind left = kind::PlayerLeft { std::move(name) };
            if (co_await send(std::move(left)) == Flow::End)
                co_return Flow::End;
        }
        co_return Flow::Continue;
    }

    // Starts a write without waiting for it. A tick that comes due before the first metrics answer
    // has nothing to write and is skipped too.
    void store_sample()
    {
        // A skipped tick is not repeated: the next one writes a fresh sample.
        if (m_persist_in_flight || !m_last_metrics)
            return;
        auto sample = metric_sample_of(m_inputs.instance, *m_last_metrics, m_inputs.process_sample->load(), m_clock.system_now());
        // Set before the spawn and cleared in take_persist_outcome(), which limits the task to one
        // write at a time.
        m_persist_in_flight = true;
        m_inputs.writes->spawn_on(m_executor, persist_metric_sample(m_inputs.store_sample, std::move(sample), m_persist.first),
            "metrics sample write");
    }

    asio::awaitable<Flow> take_persist_outcome()
    {
        auto outcome = m_persist.second.try_recv();
        // With no outcome received, the flag stays set and the write still counts as running.
        if (!outcome)
            co_return Flow::Continue;
        // Cleared for failures as well, so one failed write does not block the ones after it.
        m_persist_in_flight = false;
        if (std::holds_alternative<persist::Stored>(*outcome)) {
            m_persist_report.clear();
            co_return Flow::Continue;
        }
        if (auto const* failed = std::get_if<persist::TaskFailed>(&*outcome))
            log::warn(pump_log_target, "metrics persist task panicked", { { "instance", m_inputs.instance }, { "error", failed->error } });
        if (auto const* failed = std::get_if<persist::StoreFailed>(&*outcome))
            log::warn(pump_log_target, "metrics persist failed", { { "instance", m_inputs.instance }, { "error", failed->error.text() } });
        // The error itself goes to the log only.
        std::string message { persist_failed_message };
        co_return co_await report(m_persist_report, std::move(message));
    }

    asio::any_io_executor m_executor;
    PollTaskInputs m_inputs;
    ward::core::InstanceSpec m_spec;
    ward::rt::Clock& m_clock;
    ward::core::ControlPlaneHandle m_client;
    Roster m_roster;
    // Kept apart from the roster because an empty roster is a valid baseline: if nobody was online
    // at the first poll, the next player to appear is announced.
    bool m_has_baseline { false };
    std::optional<ward::core::ServerMetrics> m_last_metrics;
    ReportSlot m_metrics_report;
    ReportSlot m_players_report;
    ReportSlot m_persist_report;
    bool m_persist_in_flight { false };
    std::pair<PersistSender, ward::rt::MailboxReceiver<PersistOutcome>> m_persist;
    ward::rt::Deadline m_counters_tick;
    ward::rt::Deadline m_players_tick;
    ward::rt::Deadline m_store_tick;
};

} // namespace

// Values missing from the answer become zero in the live event. Uptime is clamped before it is
// narrowed: 5,000,000,000 becomes 4,294,967,295, where a bare cast would wrap to 705,032,704.
kind::Metrics metrics_event_of(ward::core::ServerMetrics const& answer, std::optional<ProcessSample> const& process)
{
    kind::Metrics event;
    event.serverfps = answer.serverfps.value_or(0.0);
    event.players = answer.currentplayernum.value_or(0);
    event.uptime = static_cast<std::uint32_t>(
        std::min<std::uint64_t>(answer.uptime.value_or(0), std::numeric_limits<std::uint32_t>::max()));
    if (process)
        event.rss_mb = static_cast<double>(process->rss_mb);
    return event;
}

// Unlike the live event, a sample leaves missing values absent, so an unreported player count
// differs from a count of zero. The timestamp is the moment passed in as now, which for the poll
// task is the store tick and not the earlier poll.
MetricSample metric_sample_of(ward::core::InstanceId instance, ward::core::ServerMetrics const& answer,
    std::optional<ProcessSample> const& process, std::chrono::system_clock::time_point now)
{
    MetricSample sample;
    sample.instance = instance;
    sample.point.ts_ms = static_cast<std::int64_t>(unix_ms(now));
    if (process) {
        sample.point.rss_mb = static_cast<double>(process->rss_mb);
        sample.point.cpu_pct = static_cast<double>(process->cpu_pct);
    }
    sample.point.players = answer.currentplayernum;
    sample.point.serverfps = answer.serverfps;
    sample.point.frametime_ms = answer.serverframetime;
    return sample;
}

asio::awaitable<void> run_event_pump(PollTaskInputs inputs)
{
    // An abort is seen where the task checks for it, so it ends between steps instead of by an exception.
    co_await asio::this_coro::throw_if_cancelled(false);
    // Looked up before inputs is moved into the task below.
    auto spec = inputs.find_instance_spec(inputs.instance);
    if (!spec)
        co_return;
    auto executor = co_await asio::this_coro::executor;
    PollTask task { std::move(executor), std::move(inputs), std::move(*spec) };
    co_await task.run();
}

} // namespace hostwarden::events
