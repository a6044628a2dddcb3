#pragma once

// What the commands that reach an actor during an update meet. During the update's long waits each one is parked
// (answered after the update, in the order sent), applied at once (the run-time settings) or dropped with a log
// line; a stop suppresses the relaunch; a Shutdown or an ended mailbox cancels the wait. At the end the commands
// already waiting are sorted once more (`take_last_decision`), then the server is relaunched or left stopped
// (`finish_update`). Log target `ward_core::actor::machine`; every event carries `instance`.

#include <boost/asio/awaitable.hpp>
#include <string_view>
#include <ward/instance/actor/actor.h>
#include <ward/rt/channel/first_ready.h>

namespace ward::instance {

/// The part of one update's working state the mailbox rules read and write.
struct UpdateRun {
    bool was_running { false };
    /// A StopGraceful or StopForce arrived during the update; only ever becomes true.
    bool stop_arrived { false };
    /// The current wait's step label, logged as `phase`.
    std::string_view phase;
    /// Whether Install and Start are parked (true) or dropped (false) during the current wait.
    bool park { false };
};

enum class Served { KeepWaiting, Cancel };

/// One command taken from the mailbox (and counted) during a served wait: the first matching rule applies.
/// Cancel for a Shutdown.
Served serve_mailbox_during_update(Actor& actor, UpdateRun& run, ActorCommand command);

/// Waits until `done` is ready while serving the mailbox by the rules above (the work first when both are ready);
/// false when a Shutdown or an ended mailbox cancelled the wait.
template<typename Source>
boost::asio::awaitable<bool> wait_serving_mailbox(Actor& actor, UpdateRun& run, Source& done)
{
    for (;;) {
        auto first = co_await rt::first_ready(done, actor.mailbox);
        if (!first)
            co_return false;
        if (*first == 0)
            co_return true;
        auto command = actor.mailbox.try_recv();
        if (!command)
            co_return false; // Ended.
        actor.cells->received_commands.fetch_add(1);
        if (serve_mailbox_during_update(actor, run, std::move(*command)) == Served::Cancel)
            co_return false;
    }
}

/// The commands already in the mailbox at the update's end, taken without waiting. True when a Shutdown (or an
/// ended mailbox) was found: the permit is given back when idle, Stopped published, and the actor must end.
boost::asio::awaitable<bool> take_last_decision(Actor& actor, UpdateRun& run);

/// Relaunches a server that ran before the update unless a stop arrived; otherwise leaves it Stopped.
boost::asio::awaitable<void> finish_update(Actor& actor, UpdateRun const& run);

} // namespace ward::instance
