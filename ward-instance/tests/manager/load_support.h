#pragma once

// Test support for the start-up load: a manager over the fakes whose SteamCMD answers per install folder and whose
// control planes answer per instance, stored profiles and reattach records written as an earlier run left them,
// and the load run to its end with the events it published.

#include "actor/actor_support.h"

#include <boost/asio/co_spawn.hpp>
#include <boost/asio/use_future.hpp>
#include <map>
#include <mutex>
#include <sys/wait.h>
#include <unistd.h>
#include <ward/core/profile/store.h>
#include <ward/core/runtime_record/runtime_record.h>
#include <ward/proc/platform.h>
#include <ward/instance/manager/load.h>
#include <ward/instance/manager/registry.h>
#include <ward/rt/runtime.h>
#include <ward/testing/files.h>
#include <ward/testing/eventually.h>

namespace ward::instance::testing {

/// SteamCMD whose installed build answers per folder; folders not named answer build 100.
class FolderSteam final : public core::SteamOps {
public:
    using Answer = core::CoreErrorOr<std::optional<std::uint64_t>>;

    void answer(std::filesystem::path const& dir, Answer answer)
    {
        std::lock_guard lock { m_mutex };
        m_answers.insert_or_assign(dir, std::move(answer));
    }
    boost::asio::awaitable<core::CoreErrorOr<void>> ensure_steamcmd() override { co_return core::CoreErrorOr<void> {}; }
    boost::asio::awaitable<core::CoreErrorOr<std::uint64_t>> install_or_update(
        std::filesystem::path, std::optional<std::uint64_t>, bool, core::ProgressCallback) override
    {
        co_return std::uint64_t { 100 };
    }
    Answer installed_buildid(std::filesystem::path const& install_dir) override
    {
        std::lock_guard lock { m_mutex };
        auto found = m_answers.find(install_dir);
        return found == m_answers.end() ? Answer { std::uint64_t { 100 } } : found->second;
    }
    boost::asio::awaitable<core::CoreErrorOr<std::uint64_t>> remote_buildid() override { co_return std::uint64_t { 100 }; }

private:
    std::mutex m_mutex;
    std::map<std::filesystem::path, Answer> m_answers;
};

/// Control planes per instance; an instance without one scripted refuses the connection.
class ControlPlanes {
public:
    std::shared_ptr<ward::testing::FakeControlPlane> of(core::InstanceId id)
    {
        std::lock_guard lock { m_mutex };
        auto& plane = m_planes[id];
        if (!plane) {
            plane = std::make_shared<ward::testing::FakeControlPlane>();
            plane->answers.info.set_default(core::fail(core::CoreError::api("connection refused")));
        }
        return plane;
    }
    /// The instance's server answers with this world.
    void serve(core::InstanceId id, std::string world)
    {
        core::ServerInfo info;
        info.worldguid = std::move(world);
        of(id)->answers.info.set_default(info);
    }

private:
    std::mutex m_mutex;
    std::map<core::InstanceId, std::shared_ptr<ward::testing::FakeControlPlane>> m_planes;
};

/// The pid of a child that has ended and been reaped: no process of ours has it (a dead run's pid in a leftover's name).
inline pid_t ended_pid()
{
    pid_t const child = ::fork();
    if (child == 0)
        ::_exit(0);
    ::waitpid(child, nullptr, 0);
    return child;
}

inline core::InstanceId numbered_id(int n) { return *core::InstanceId::parse(fmt::format("0190a6b2-7c3e-7d4f-8a1b-{:012}", n)); }

inline std::string const world_guid = "0123456789ABCDEF0123456789ABCDEF";

/// A manager for the load, on a runtime of its own.
struct LoadBench {
    ward::testing::TempDir data { "load-data" };
    ward::testing::TempDir installs { "load-installs" };
    std::shared_ptr<FolderSteam> steam = std::make_shared<FolderSteam>();
    std::shared_ptr<ward::testing::FakeProcessControl> processes = std::make_shared<ward::testing::FakeProcessControl>();
    std::shared_ptr<ControlPlanes> planes = std::make_shared<ControlPlanes>();
    /// What the process table says of a pid's start; unscripted pids are held by no process.
    std::shared_ptr<std::map<std::uint32_t, CreationTime>> creation_times = std::make_shared<std::map<std::uint32_t, CreationTime>>();
    rt::Runtime runtime { 2 };
    std::shared_ptr<InstanceManager> manager;
    std::optional<EventReceiver> subscriber;

    struct Options {
        bool process_functions { true };
        Elevation survivor_elevation { Elevation::No };
    };

    LoadBench()
        : LoadBench(Options {})
    {
    }
    explicit LoadBench(Options options)
    {
        ManagerServices services;
        services.data_root = data.path;
        services.policy = short_policy();
        services.steam = steam;
        services.process_control = processes;
        services.control_plane_factory
            = std::make_shared<ControlFactory const>([planes = planes](core::InstanceSpec const& spec) -> core::ControlPlaneHandle { return planes->of(spec.id); });
        services.notifier = std::make_shared<core::NoopNotifier>();
        if (options.process_functions) {
            services.process_functions = ProcessFunctions {
                .creation_time =
                    [times = creation_times](std::uint32_t pid) {
                        auto found = times->find(pid);
                        return found == times->end() ? CreationTime::no_process() : found->second;
                    },
                .elevation = [elevation = options.survivor_elevation](std::uint32_t) { return elevation; },
                .self_elevated = Elevation::No,
            };
        }
        manager = std::make_shared<InstanceManager>(runtime.executor(), std::move(services));
        subscriber.emplace(manager->subscribe());
    }
    ~LoadBench()
    {
        manager->tasks().cancel();
        manager->tasks().wait_idle(ward::testing::eventually_budget);
    }

    core::InstanceSpec spec(int n, std::string slug)
    {
        auto spec = test_spec(installs.path / slug);
        spec.id = numbered_id(n);
        spec.slug = std::move(slug);
        spec.name = spec.slug;
        auto const base = static_cast<std::uint16_t>(10000 + 10 * n);
        spec.ports = { .game = base, .query = static_cast<std::uint16_t>(base + 1), .rest = static_cast<std::uint16_t>(base + 2) };
        return spec;
    }
    /// The instance's definition, its install folder made.
    core::InstanceSpec installed(int n, std::string slug)
    {
        auto made = spec(n, std::move(slug));
        std::filesystem::create_directories(made.install_dir);
        return made;
    }
    void store(core::InstanceSpec const& spec)
    {
        auto saved = core::save_profile(data.path, spec);
        if (!saved)
            throw std::runtime_error(saved.error().text());
    }
    /// A record as the actor writes it at a launch, for a survivor with this pid and start time.
    core::RuntimeRecord record_for(core::InstanceSpec const& spec, std::uint32_t pid, std::uint64_t started)
    {
        core::RuntimeRecord record;
        record.instance_id = spec.id;
        record.pid = pid;
        record.process_start_time = started;
        record.exe = spec.install_dir / proc::server_executables.shipping;
        record.install_dir = spec.install_dir;
        record.rest_port = spec.ports.rest;
        record.buildid = "100";
        record.spawned_at_utc = "2025-03-09T14:05:31Z";
        return record;
    }
    /// A surviving server of the instance: its executable, its record and its place in the process table.
    core::RuntimeRecord survivor(core::InstanceSpec const& spec, std::uint32_t pid, std::uint64_t started)
    {
        auto record = record_for(spec, pid, started);
        ward::testing::write_text(record.exe, "#!/bin/sh\n");
        auto written = core::write_runtime_record(data.path, record);
        if (!written)
            throw std::runtime_error(written.error().text());
        (*creation_times)[pid] = CreationTime::of(started);
        return record;
    }

    core::CoreErrorOr<std::vector<SkippedProfile>> load()
    {
        return boost::asio::co_spawn(runtime.executor(), load_instances(manager), boost::asio::use_future).get();
    }

    std::vector<ManagerEvent> events()
    {
        std::vector<ManagerEvent> out;
        while (auto item = subscriber->try_recv())
            if (auto* event = std::get_if<ManagerEvent>(&*item))
                out.push_back(std::move(*event));
        return out;
    }
    /// The texts of the Log events published for the instance, in order.
    static std::vector<std::string> logs_of(std::vector<ManagerEvent> const& events, core::InstanceId id)
    {
        std::vector<std::string> out;
        for (auto const& event : events)
            if (auto const* log = std::get_if<event::Log>(&event.kind); log && event.instance == id)
                out.push_back(log->message);
        return out;
    }
    bool record_exists(core::InstanceId id) const { return std::filesystem::exists(data.path / "instances" / (id.text() + ".runtime")); }
};

} // namespace ward::instance::testing
