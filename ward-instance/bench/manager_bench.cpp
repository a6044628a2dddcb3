// What the instance manager costs Hostwarden itself while it supervises a few servers: four instances registered
// through the manager (actor, state forwarder and note forwarder each), each supervising its own fake game server
// at the application's probe periods, the REST client the application builds. The figures are this process's CPU
// share of one core over the measured stretch (every thread) and its whole resident memory at the end.
// WARD_BENCH_SECONDS sets the stretch (default 60 s).
//
// Then ten idle servers polled at the application's rates (metrics every 2 s, players every 5 s, beside each
// actor's health probe) by a poll client of each instance: argument 0 with plain clients, argument 1 with every
// client (the actors' and the pollers') asking the instance's REST listener proof, as the application wires it.
#include "bench_support.h"

#include <benchmark/benchmark.h>
#include <memory>
#include <atomic>
#include <boost/asio/co_spawn.hpp>
#include <boost/asio/use_future.hpp>
#include <thread>
#include <vector>
#include <ward/api/rest_client.h>
#include <ward/core/seams/notifier.h>
#include <ward/instance/manager/registry.h>
#include <ward/proc/rest_listener_proof.h>
#include <ward/rt/runtime.h>

using namespace std::chrono_literals;
using namespace ward;

namespace {

constexpr int instance_count = 4;

core::InstanceSpec running_spec(bench::BenchInstall const& install, std::string slug)
{
    core::InstanceSpec spec;
    spec.id = core::InstanceId::mint();
    spec.slug = std::move(slug);
    spec.install_dir = install.dir.path;
    spec.ports = { .game = 0, .query = 0, .rest = install.wait_for_rest_port() };
    spec.admin_password = bench::password;
    return spec;
}

// Registers a running server as start-up does with one it took back.
void register_running(instance::InstanceManager& manager, core::InstanceSpec const& spec, std::unique_ptr<proc::ServerProcess> process)
{
    auto held = manager.lock_entries();
    auto handle = manager.register_instance(held,
        instance::InstanceRegistration { .spec = spec, .initial_state = instance::InstanceState::running(), .adopted = std::move(process) });
    held.entries().emplace(spec.id, instance::InstanceEntry { spec, std::move(handle) });
}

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
            register_running(*manager, running_spec(install, "bench" + std::to_string(i)), std::move(process));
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

constexpr int polled_count = 10;

void polled_instances(benchmark::State& state)
{
    bool const proven = state.range(0) != 0;
    auto const seconds = bench::bench_seconds(60);
    for (auto _ : state) {
        rt::Runtime runtime { 2 };
        auto backend = std::make_shared<proc::ProcessBackend>(runtime.executor(), proc::ProcessBackendSettings {});
        testing::TempDir data { "polled-bench" };
        std::vector<std::unique_ptr<bench::BenchInstall>> installs;
        auto proofs = std::make_shared<proc::RestListenerProofs>();
        auto const proof_of = [&](core::InstanceSpec const& spec) -> core::RestListenerProofHandle {
            return proven ? proofs->for_instance(spec.id) : nullptr;
        };

        instance::ManagerServices services;
        services.data_root = data.path;
        services.process_control = backend;
        services.control_plane_factory = std::make_shared<instance::ControlFactory const>([proof_of](core::InstanceSpec const& spec) {
            return std::make_shared<api::RestClient>(spec.ports.rest, spec.admin_password, api::RestProfile::control(), proof_of(spec));
        });
        if (proven)
            services.rest_proofs = proofs;
        services.notifier = std::make_shared<core::NoopNotifier>();
        auto manager = std::make_shared<instance::InstanceManager>(runtime.executor(), std::move(services));

        std::vector<std::uint32_t> pids;
        std::vector<std::shared_ptr<api::RestClient>> pollers;
        for (int i = 0; i < polled_count; ++i) {
            auto& install = *installs.emplace_back(std::make_unique<bench::BenchInstall>());
            auto process = bench::spawn_fake_server(runtime.executor(), *backend, install, manager->policy().sample_interval);
            pids.push_back(process->pid());
            auto spec = running_spec(install, "polled" + std::to_string(i));
            pollers.push_back(std::make_shared<api::RestClient>(spec.ports.rest, spec.admin_password, api::RestProfile::polling(), proof_of(spec)));
            register_running(*manager, spec, std::move(process));
        }

        // The event pump's schedule, one request at a time as its loop makes them.
        std::atomic<bool> polling { true };
        std::atomic<int> failed { 0 };
        std::thread poller([&] {
            auto const start = std::chrono::steady_clock::now();
            for (long tick = 0; polling.load(); ++tick) {
                std::this_thread::sleep_until(start + tick * 1s);
                for (auto const& client : pollers) {
                    if (tick % 2 == 0 && !boost::asio::co_spawn(runtime.executor(), client->metrics(), boost::asio::use_future).get())
                        ++failed;
                    if (tick % 5 == 0 && !boost::asio::co_spawn(runtime.executor(), client->players(), boost::asio::use_future).get())
                        ++failed;
                }
            }
        });

        std::this_thread::sleep_for(3s); // Past the servers' own start-up and the first proofs.
        auto const cpu_start = bench::cpu_seconds();
        std::this_thread::sleep_for(std::chrono::seconds(seconds));
        auto const cpu_used = bench::cpu_seconds() - cpu_start;
        polling = false;
        poller.join();

        state.counters["cpu_percent_of_one_core"] = cpu_used * 100.0 / seconds;
        state.counters["failed_requests"] = failed.load();

        manager->lock_entries().entries().clear();
        manager->tasks().wait_idle(10s);
        for (auto pid : pids)
            ::kill(static_cast<pid_t>(pid), SIGKILL);
    }
}

} // namespace

BENCHMARK(supervised_instances)->Iterations(1)->Unit(benchmark::kSecond)->UseRealTime();
BENCHMARK(polled_instances)->Arg(0)->Arg(1)->Iterations(1)->Unit(benchmark::kSecond)->UseRealTime();
BENCHMARK_MAIN();
