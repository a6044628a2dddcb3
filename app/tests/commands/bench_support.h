#pragma once
// What the command benches share: the services of a real instance manager over fakes, the application state the
// commands read, and calls made as the page makes them (a name and JSON arguments) with their answers awaited.

#include <chrono>
#include <filesystem>
#include <future>
#include <gtest/gtest.h>
#include <hostwarden/commands/command_list.h>
#include <hostwarden/startup/app_state.h>
#include <memory>
#include <nlohmann/json.hpp>
#include <string>
#include <ward/instance/manager/instance_world_ops.h>
#include <ward/instance/manager/registry.h>
#include <ward/testing/fake_process_control.h>
#include <ward/testing/eventually.h>

namespace hostwarden::commands::testing {

/// Whether commands are checked against running world operations and port claims before they reach an actor.
enum class Routing { Unguarded, Guarded };

/// A manager's services: the fakes given, no notifications, a world-operation state of its own.
inline ward::instance::ManagerServices bench_services(std::filesystem::path data_root, ward::instance::ActorPolicy policy,
    std::shared_ptr<ward::core::SteamOps> steam, std::shared_ptr<ward::testing::FakeProcessControl> processes,
    std::function<ward::core::ControlPlaneHandle(ward::core::InstanceSpec const&)> control, Routing routing)
{
    ward::instance::ManagerServices services;
    services.data_root = std::move(data_root);
    services.policy = std::move(policy);
    services.steam = std::move(steam);
    services.process_control = std::move(processes);
    services.control_plane_factory = std::make_shared<ward::instance::ControlFactory const>(std::move(control));
    services.notifier = std::make_shared<ward::core::NoopNotifier>();
    services.world_ops = ward::instance::WorldOpState::make();
    if (routing == Routing::Guarded)
        services.routing_guards = ward::instance::standard_routing_guards(services.world_ops);
    return services;
}

/// The application state over `manager`, its settings in `data_root`/app.json; the rest as the caller fills it.
inline std::shared_ptr<startup::AppState> bench_app_state(std::filesystem::path const& data_root,
    std::shared_ptr<ward::instance::InstanceManager> manager, std::shared_ptr<ward::core::SteamOps> steam)
{
    return std::make_shared<startup::AppState>(startup::AppState {
        .settings_store = appsettings::AppSettingsStore { data_root / "app.json" },
        .data_root = data_root,
        .manager = std::move(manager),
        .notifier = {},
        .steam = std::move(steam),
        .create_lock = {},
        .launch_at_login = {},
        .file_manager = {},
    });
}

/// Starts a call; the future holds its answer.
inline std::future<Answer> start_call(Dispatcher& dispatcher, std::string const& name, nlohmann::json args)
{
    auto answered = std::make_shared<std::promise<Answer>>();
    auto future = answered->get_future();
    Call call;
    call.command = name;
    call.args = std::move(args);
    call.respond = Responder { name, [answered](Answer answer) { answered->set_value(std::move(answer)); } };
    EXPECT_TRUE(dispatcher.invoke(call)) << name << " is served";
    return future;
}

/// Makes a call and waits for its answer; one that does not come within `budget` fails the test.
inline Answer await_call(Dispatcher& dispatcher, std::string const& name, nlohmann::json args, std::chrono::milliseconds budget = ward::testing::eventually_budget)
{
    auto future = start_call(dispatcher, name, std::move(args));
    if (future.wait_for(budget) != std::future_status::ready) {
        ADD_FAILURE() << name << " did not answer";
        return {};
    }
    return future.get();
}

/// The failure text of an answer that must be a failure.
inline std::string failure_text(std::string const& name, Answer const& answer)
{
    EXPECT_FALSE(answer.ok) << name << " answered " << answer.json;
    if (answer.ok || answer.json.empty())
        return {};
    auto const failure = nlohmann::json::parse(answer.json);
    return failure.is_string() ? failure.get<std::string>() : failure.at("error").get<std::string>();
}

/// The value of an answer that must be a success.
inline nlohmann::json answer_value(std::string const& name, Answer const& answer)
{
    EXPECT_TRUE(answer.ok) << name << " failed: " << answer.json;
    return answer.json.empty() ? nlohmann::json {} : nlohmann::json::parse(answer.json);
}

} // namespace hostwarden::commands::testing
