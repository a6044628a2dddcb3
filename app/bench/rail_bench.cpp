// The event rail's throughput: events from the queue through the batcher and a subscription's forwarding task to
// JSON on a channel that counts them; and the serialisation of one full batch. Run by scripts/bench.sh rail.

#include <benchmark/benchmark.h>
#include <boost/asio/co_spawn.hpp>
#include <boost/asio/use_future.hpp>
#include <condition_variable>
#include <hostwarden/events/pump.h>
#include <hostwarden/events/subscription.h>
#include <hostwarden/events/ui_event.h>
#include <limits>
#include <thread>
#include <ward/rt/runtime.h>

namespace {

using namespace hostwarden::events;

ward::core::InstanceId const instance = *ward::core::InstanceId::parse("0190a6e2-7c3d-7b1e-8f00-1234567890ab");

// A window that only counts: the events of each message, the largest batch, and whether all have arrived.
class CountingWindow final : public hostwarden::commands::WindowLink {
public:
    std::string_view label() const override { return "main"; }
    bool send_to_channel(std::uint64_t, nlohmann::json const&) override { return false; }
    hostwarden::commands::ChannelSend send_text_to_channel(std::uint64_t, std::string_view message, hostwarden::commands::WhenFull) override
    {
        std::size_t events = 0;
        for (auto at = message.find("\"ts_ms\""); at != std::string_view::npos; at = message.find("\"ts_ms\"", at + 7))
            ++events;
        std::lock_guard lock { m_mutex };
        m_received += events;
        m_largest = std::max(m_largest, events);
        m_changed.notify_all();
        return hostwarden::commands::ChannelSend::Sent;
    }
    // Until all have arrived, or (when some were lost) a guard of 10 s.
    void wait_for(std::size_t total)
    {
        std::unique_lock lock { m_mutex };
        m_changed.wait_for(lock, std::chrono::seconds { 10 }, [&] { return m_received >= total; });
    }
    std::size_t received()
    {
        std::lock_guard lock { m_mutex };
        return m_received;
    }
    std::size_t largest()
    {
        std::lock_guard lock { m_mutex };
        return m_largest;
    }

private:
    std::mutex m_mutex;
    std::condition_variable m_changed;
    std::size_t m_received { 0 };
    std::size_t m_largest { 0 };
};

// A mix of what the rail carries: metrics, console lines, players and progress.
UiEvent sample_event(std::size_t n)
{
    switch (n % 4) {
    case 0: return build_ui_event(instance, kind::Metrics { 59.94, 12, 86400, 6144.5 });
    case 1: return build_ui_event(instance, kind::Log { "scheduled restart completed; the server is back up" });
    case 2: return build_ui_event(instance, kind::PlayerJoined { "Player " + std::to_string(n) });
    default: return build_ui_event(instance, kind::InstallProgress { "downloading", 42.5f, 1234.0, 5678.0 });
    }
}

void rail_throughput(benchmark::State& state)
{
    auto const total = static_cast<std::size_t>(state.range(0));
    std::size_t lost = 0;
    std::size_t largest = 0;
    for (auto _ : state) {
        ward::rt::Runtime runtime { 2 };
        auto manager = ward::instance::make_event_channel();
        ManagerFeed feed { manager->subscribe(), [] { return std::vector<std::pair<ward::core::InstanceId, ward::instance::InstanceState>> {}; } };
        auto bus = start_event_pump(runtime.executor(), std::move(feed), PumpTasks {});
        auto window = std::make_shared<CountingWindow>();
        subscribe_events(*bus, hostwarden::commands::Channel { 1, window });
        std::vector<UiEvent> events;
        events.reserve(total);
        for (std::size_t n = 0; n < total; ++n)
            events.push_back(sample_event(n));

        auto start = std::chrono::steady_clock::now();
        auto queue = bus->event_queue;
        // The producer keeps at most `in_flight` events on the rail, as the poll tasks do with their few events per
        // tick: the batch broadcast holds 256 batches, and a burst beyond what it buffers is the lag the window is
        // told about, not throughput.
        constexpr std::size_t in_flight = 8192;
        std::size_t sent = 0;
        for (auto& event : events) {
            if (sent % 256 == 0)
                while (sent - window->received() > in_flight)
                    std::this_thread::yield();
            while (queue.try_send(std::move(event)) == ward::rt::SendStatus::Full)
                std::this_thread::yield();
            ++sent;
        }
        window->wait_for(total);
        auto elapsed = std::chrono::duration<double>(std::chrono::steady_clock::now() - start).count();
        state.SetIterationTime(elapsed);

        lost += total - std::min(total, window->received());
        largest = std::max(largest, window->largest());
        unsubscribe_events(*bus, 0);
        boost::asio::co_spawn(runtime.executor(), bus->stop(), boost::asio::use_future).get();
        runtime.stop();
    }
    state.SetItemsProcessed(static_cast<std::int64_t>(state.iterations() * total));
    state.counters["lost"] = static_cast<double>(lost);
    state.counters["largest_batch"] = static_cast<double>(largest);
}
BENCHMARK(rail_throughput)->Arg(100'000)->UseManualTime()->Unit(benchmark::kMillisecond)->Iterations(5);

void serialise_full_batch(benchmark::State& state)
{
    std::vector<UiEvent> batch;
    for (std::size_t n = 0; n < 64; ++n)
        batch.push_back(sample_event(n));
    std::size_t bytes = 0;
    for (auto _ : state) {
        auto text = ui_event_batch_json(batch);
        bytes = text.size();
        benchmark::DoNotOptimize(text);
    }
    state.counters["bytes"] = static_cast<double>(bytes);
    state.SetItemsProcessed(static_cast<std::int64_t>(state.iterations() * batch.size()));
}
BENCHMARK(serialise_full_batch)->Unit(benchmark::kMicrosecond);

} // namespace

BENCHMARK_MAIN();
