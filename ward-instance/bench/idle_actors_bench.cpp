// What supervising idle servers costs Hostwarden itself: 50 instance actors, each supervising its own fake game
// server (a real process that only answers its REST API), with their exit polls, memory samples and health probes
// running. The figures are this process's CPU time per actor-hour (every thread: the actors' runtime, the blocking
// pool, the process snapshot, the output pumps, the REST requests) and its resident memory per supervised server.
// Argument 0 runs the application's probe periods (health 10 s, memory 30 s), argument 1 shortened ones (1 s each).
// WARD_BENCH_SECONDS sets the measured stretch (default 30 s).
#include "bench_support.h"

#include <benchmark/benchmark.h>
#include <chrono>
#include <memory>
#include <string>
#include <thread>
#include <vector>
#include <ward/api/rest_client.h>
#include <ward/instance/actor/actor.h>
#include <ward/proc/process_backend.h>
#include <ward/rt/runtime.h>
#include <ward/rt/task_scope.h>

using namespace std::chrono_literals;
using namespace ward;

namespace {

constexpr int actor_count = 50;

void idle_actors(benchmark::State& state)
{
    bool const shortened = state.range(0) == 1;
    auto const seconds = bench::bench_seconds(30);
    for (auto _ : state) {
        rt::Runtime runtime { 2 };
        proc::ProcessBackend backend { runtime.executor(), proc::ProcessBackendSettings {} };
        std::vector<std::unique_ptr<bench::BenchInstall>> installs;
        std::vector<instance::ActorHandle> handles;
        std::optional<rt::TaskScope> tasks;
        tasks.emplace(runtime.executor(), "actors");
        auto const rss_before = bench::resident_kib();

        instance::ActorPolicy policy;
        if (shortened) {
            policy.health_interval = 1s;
            policy.sample_interval = 1s;
        }
        for (int i = 0; i < actor_count; ++i) {
            auto& install = *installs.emplace_back(std::make_unique<bench::BenchInstall>());
            auto spawned = bench::spawn_fake_server(runtime.executor(), backend, install, policy.sample_interval);
            auto const rest = install.wait_for_rest_port();

            instance::ActorSpawn spawn;
            spawn.spec.id = *core::InstanceId::parse("0190a6b2-7c3e-7d4f-8a1b-2c3d4e5f6a" + std::to_string(10 + i));
            spawn.spec.slug = "idle" + std::to_string(i);
            spawn.spec.install_dir = install.dir.path;
            spawn.spec.ports = { .game = 0, .query = 0, .rest = rest };
            spawn.spec.admin_password = bench::password;
            spawn.initial_state = instance::InstanceState::running();
            spawn.seams.control = std::make_shared<api::RestClient>(rest, bench::password, api::RestProfile {});
            spawn.seams.process_control = std::shared_ptr<proc::ProcessControl>(&backend, [](proc::ProcessControl*) { });
            spawn.policy = policy;
            spawn.findings.live_process = std::move(spawned);
            handles.push_back(instance::spawn_actor(*tasks, std::move(spawn)));
        }

        std::this_thread::sleep_for(2s); // Past every actor's first memory sample and the servers' own start-up.
        auto const rss_after = bench::resident_kib();
        auto const cpu_start = bench::cpu_seconds();
        std::this_thread::sleep_for(std::chrono::seconds(seconds));
        auto const cpu_used = bench::cpu_seconds() - cpu_start;

        state.counters["cpu_ms_per_actor_hour"] = cpu_used * 1000.0 / actor_count * 3600.0 / seconds;
        state.counters["rss_kib_per_actor"] = static_cast<double>(rss_after - rss_before) / actor_count;

        // The actors end with their mailboxes and leave the servers running; stop the servers by their process ids.
        std::vector<std::uint32_t> pids;
        for (auto const& handle : handles)
            pids.push_back(handle.pid());
        handles.clear();
        tasks->wait_idle(10s);
        for (auto pid : pids)
            ::kill(static_cast<pid_t>(pid), SIGKILL);
    }
}

} // namespace

BENCHMARK(idle_actors)->Arg(0)->Arg(1)->Iterations(1)->Unit(benchmark::kSecond)->UseRealTime();
BENCHMARK_MAIN();
