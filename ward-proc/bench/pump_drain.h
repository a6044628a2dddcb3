#pragma once

// The end of a benchmark's server: once the process has exited, its pump has written its last line when the output
// broadcast closes (the pump drops its sender at the end). The receiver is made only now, so the run itself pumps
// without a subscriber unless the benchmark asked for one.

#include <boost/asio/co_spawn.hpp>
#include <boost/asio/use_future.hpp>
#include <chrono>
#include <memory>
#include <thread>
#include <variant>
#include <ward/proc/server_process.h>
#include <ward/rt/runtime.h>

namespace ward::proc::bench {

inline void wait_for_last_line(rt::Runtime& runtime, std::unique_ptr<ServerProcess> process)
{
    (void)boost::asio::co_spawn(runtime.executor(), process->wait_exit(), boost::asio::use_future).get();
    auto end = process->subscribe_output();
    process.reset();
    for (;;) {
        auto item = end.try_recv();
        if (item && std::holds_alternative<rt::BroadcastClosed>(*item))
            return;
        if (!item)
            std::this_thread::sleep_for(std::chrono::microseconds(100));
    }
}

} // namespace ward::proc::bench
