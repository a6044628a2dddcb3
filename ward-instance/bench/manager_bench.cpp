// What the instance manager costs Hostwarden itself while it supervises a few servers: four instances registered
// through the manager (actor, state forwarder and note forwarder each), each supervising its own fake game server
// at the application's probe periods, the REST client the application builds. The figures are this process's CPU
// share of one core over the measured stretch (every thread) and its whole resident memory at the end.
// WARD_BENCH_SECONDS sets the stretch (default 60 s).
#include "bench_support.h"

#include <benchmark/benchmark.h>
#include <memory>
#include <thread>
#include <vector>
#include <ward/api/rest_client.h>
#include <ward/core/seams/notifier.h>
#include <ward/instance/manager/registry.h>
#include <ward/rt/runtime.h>

using namespace std::chrono_literals;
using namespace ward;

namespace {

constexpr int instance_count = 4;

void supervised_instances(benchmark::State& state)
{
    auto const seconds = bench::bench_seconds(60);
    for (auto _ : state) {
        rt::Runtime runtime { 2 };
        auto backend = std::make_shared<proc::ProcessBackend>(runtime.executor(), proc::ProcessBackendSettings {});
        testing::TempDir data { "manager-bench" };
        std::vector<std::unique_ptr<bench::BenchInstall>> installs;

        instance::ManagerServices services;
        services.data_root = data.path;
        services.process_control = backend;
        services.control_plane_factory = std::make_shared<instance::ControlFactory const>(
            [](core::InstanceSpec const& spec) { return std::make_shared<api::RestClient>(spec.ports.rest, spec.admin_password, api::RestProfile {}); });
        services.notifier = std::make_shared<core::NoopNotifier>();
        auto manager = std::make_shared<instance::InstanceManager>(runtime.executor(), std::move(services));

        std::vector<std::uint32_t> pids;
        for (int i = 0; i < instance_count; ++i) {
            auto& install = *installs.emplace_back(std::make_unique<bench::BenchInstall>());
            auto process = bench::spawn_fake_server(runtime.executor(), *backend, install, manager->policy().sample_interval);
            pids.push_back(process->pid());
            core::InstanceSpec spec;
            spec.id = core::InstanceId::mint();
            spec.slug = "bench" + std::to_string(i);
            spec.install_dir = install.dir.path;
            spec.ports = { .game = 0, .query = 0, .rest = install.wait_for_rest_port() };
            spec.admin_password = bench::password;
            auto held = manager->lock_entries();
            auto handle = manager->register_instance(held,
                instance::InstanceRegistration { .spec = spec, .initial_state = instance::InstanceState::running(), .adopted = std::move(process) });
            held.entries().emplace(spec.id, instance::InstanceEntry { spec, std::move(handle) });
        }

        std::this_thread::sleep_for(2s); // Past the servers' own start-up.
        auto const cpu_start = bench::cpu_seconds();
        std::this_thread::sleep_for(std::chrono::seconds(seconds));
        auto const cpu_used = bench::cpu_seconds() - cpu_start;

        state.counters["cpu_percent_of_one_core"] = cpu_used * 100.0 / seconds;
        state.counters["rss_mib"] = static_cast<double>(bench::resident_kib()) / 1024.0;

        // Ending the actors leaves the servers running; stop them by their process ids.
        manager->lock_entries().entries().clear();
        manager->tasks().wait_idle(10s);
        for (auto pid : pids)
            ::kill(static_cast<pid_t>(pid), SIGKILL);
    }
}

} // namespace

BENCHMARK(supervised_instances)->Iterations(1)->Unit(benchmark::kSecond)->UseRealTime();
BENCHMARK_MAIN();
