#include <ward/instance/actor/run_loop.h>

#include <ward/rt/log.h>

namespace ward::instance {

namespace asio = boost::asio;

namespace {

constexpr std::string_view loop_target = "ward_core::actor::machine";

} // namespace

asio::awaitable<std::optional<ActorCommand>> next_command(Actor& actor)
{
    if (!actor.parked.empty()) {
        auto command = std::move(actor.parked.front());
        actor.parked.pop_front();
        co_return command;
    }
    auto command = co_await actor.mailbox.recv();
    if (command)
        actor.cells->received_commands.fetch_add(1);
    co_return command;
}

asio::awaitable<void> run_actor(std::unique_ptr<Actor> actor)
{
    for (;;) {
        auto command = co_await next_command(*actor);
        if (!command)
            break;
        rt::log::warn(loop_target, "this build's run loop does not carry out this command yet; it was taken and dropped",
            { { "instance", actor->instance }, { "command", command->name() } });
    }
    rt::log::debug(loop_target, "instance actor task exiting", { { "instance", actor->instance } });
}

} // namespace ward::instance
