#pragma once

#include <memory>
#include <variant>
#include <ward/proc/server_process.h>
#include <ward/testing/eventually.h>

namespace ward::proc::testing {

/// Lets go of the handle and waits until the process's pump has written its last line: the output broadcast
/// closes once both the pump and the handle hold it no more.
inline bool pump_ended(std::unique_ptr<ServerProcess> process)
{
    auto output = process->subscribe_output();
    process.reset();
    return ward::testing::eventually([&] {
        for (;;) {
            auto item = output.try_recv();
            if (!item)
                return false;
            if (std::holds_alternative<rt::BroadcastClosed>(*item))
                return true;
        }
    });
}

} // namespace ward::proc::testing
