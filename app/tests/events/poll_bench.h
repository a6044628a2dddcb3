#pragma once
// Test support: one poll task on a single-threaded io_context with a manual clock, a scripted REST API (or any
// client the test builds) and a scripted store. The test advances the clock; `settle` runs the task until it
// waits for its next tick again.

#include <boost/asio/bind_cancellation_slot.hpp>
#include <boost/asio/cancellation_signal.hpp>
#include <boost/asio/co_spawn.hpp>
#include <boost/asio/executor_work_guard.hpp>
#include <boost/asio/io_context.hpp>
#include <chrono>
#include <gtest/gtest.h>
#include <hostwarden/events/poll_task.h>
#include <memory>
#include <optional>
#include <vector>
#include <ward/testing/fake_control_plane.h>
#include <ward/testing/scripted_answer.h>
#include <ward/testing/eventually.h>

namespace hostwarden::events::testing {

inline ward::core::InstanceSpec poll_test_spec()
{
    ward::core::InstanceSpec spec;
    spec.id = ward::core::InstanceId::mint();
    spec.name = "Test World";
    spec.slug = "test-world";
    spec.admin_password = "s3cret-pass";
    return spec;
}

class PollBench {
public:
    ward::rt::ManualClock clock;
    boost::asio::io_context io;
    /// Owns the task's sample writes, as the pump's writes scope does.
    std::shared_ptr<ward::rt::TaskScope> writes = std::make_shared<ward::rt::TaskScope>(io.get_executor(), "event pump writes");
    ward::core::InstanceSpec spec = poll_test_spec();
    std::shared_ptr<ward::testing::FakeControlPlane> server = std::make_shared<ward::testing::FakeControlPlane>();
    ProcessSampleCellHandle process = std::make_shared<ProcessSampleCell>();
    ward::testing::Script<ward::core::CoreErrorOr<void>> store_answers { ward::core::CoreErrorOr<void> {} };
    std::vector<MetricSample> stored;
    std::pair<UiEventSender, ward::rt::MailboxReceiver<UiEvent>> events = ward::rt::make_mailbox<UiEvent>(1024);
    std::pair<JoinQueueSender, JoinQueueReceiver> joins = make_join_queue();
    bool registered { true };
    bool ended { false };
    std::size_t clients_built { 0 };
    /// Builds the client instead of the scripted one (a real REST client against the fake game server).
    std::function<ward::core::ControlPlaneHandle(ward::core::InstanceSpec const&)> make_client;
    /// When set, the store throws this text instead of answering.
    std::optional<std::string> store_throws;

    PollBench() = default;
    ~PollBench()
    {
        m_cancel.emit(boost::asio::cancellation_type::terminal);
        settle();
    }

    PollTaskInputs inputs()
    {
        PollTaskInputs in;
        in.instance = spec.id;
        in.find_instance_spec = [this](ward::core::InstanceId id) -> std::optional<ward::core::InstanceSpec> {
            if (!registered || id != spec.id)
                return std::nullopt;
            return spec;
        };
        in.process_sample = process;
        in.events = events.first;
        in.joins = joins.first;
        in.store_sample = [this](MetricSample sample) { return store(this, std::move(sample)); };
        in.writes = writes;
        in.make_client = [this](ward::core::InstanceSpec const& s) {
            ++clients_built;
            return make_client ? make_client(s) : ward::core::ControlPlaneHandle { server };
        };
        in.clock = &clock;
        // Argument order: counters, players, persist outcome, store. Tests of the order itself pick otherwise.
        in.pick_first = [](std::size_t) { return std::size_t { 0 }; };
        return in;
    }

    enum class Settle { Yes, No };

    void start() { start(inputs()); }
    void start(PollTaskInputs in, Settle settle_now = Settle::Yes)
    {
        boost::asio::co_spawn(io, run_event_pump(std::move(in)),
            boost::asio::bind_cancellation_slot(m_cancel.slot(), [this](std::exception_ptr failure) {
                ended = true;
                if (failure)
                    ADD_FAILURE() << "the poll task threw";
            }));
        if (settle_now == Settle::Yes)
            settle();
    }

    /// What the forwarder does when the instance leaves Running.
    void abort() { m_cancel.emit(boost::asio::cancellation_type::terminal); }

    /// Runs what is ready until `done` holds (the task may be inside a call that the test holds).
    void run_until(std::function<bool()> const& done)
    {
        for (int round = 0; round < 10'000 && !done(); ++round)
            io.poll();
        if (!done())
            ADD_FAILURE() << "the condition never held";
    }

    /// Runs until the task waits on the clock again (or has ended). Work on the blocking pool (a real REST call)
    /// is waited for within a generous budget.
    void settle()
    {
        auto const budget = std::chrono::steady_clock::now() + ward::testing::eventually_budget;
        for (;;) {
            if (io.poll() > 0)
                continue;
            if (ended || clock.waiters() > 0)
                return;
            if (std::chrono::steady_clock::now() > budget) {
                ADD_FAILURE() << "the poll task did not come back to its wait";
                return;
            }
            io.run_one_for(std::chrono::milliseconds(5));
        }
    }

    /// Moves time on in steps of `step` until `total` has passed, settling after each.
    void advance(std::chrono::steady_clock::duration total, std::chrono::steady_clock::duration step)
    {
        for (std::chrono::steady_clock::duration done {}; done < total; done += step) {
            clock.advance(step);
            settle();
        }
    }
    void advance(std::chrono::steady_clock::duration by) { advance(by, by); }

    std::vector<UiEvent> take_events()
    {
        std::vector<UiEvent> taken;
        while (auto event = events.second.try_recv())
            taken.push_back(std::move(*event));
        return taken;
    }

    template<typename Kind>
    static std::vector<Kind> of_kind(std::vector<UiEvent> const& events)
    {
        std::vector<Kind> found;
        for (auto const& event : events)
            if (auto const* kind = std::get_if<Kind>(&event.kind))
                found.push_back(*kind);
        return found;
    }

    static std::vector<std::string> error_messages(std::vector<UiEvent> const& events)
    {
        std::vector<std::string> messages;
        for (auto const& error : of_kind<kind::Error>(events))
            messages.push_back(error.message);
        return messages;
    }

private:
    static boost::asio::awaitable<ward::core::CoreErrorOr<void>> store(PollBench* bench, MetricSample sample)
    {
        bench->stored.push_back(std::move(sample));
        if (bench->store_throws)
            throw std::runtime_error(*bench->store_throws);
        co_return co_await ward::testing::answer_or_cancelled(bench->store_answers);
    }

    boost::asio::executor_work_guard<boost::asio::io_context::executor_type> m_guard { io.get_executor() };
    boost::asio::cancellation_signal m_cancel;
};

} // namespace hostwarden::events::testing
