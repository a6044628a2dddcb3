#pragma once

// A thread of the test process that waits until the test ends, so its thread id can stand for a recorded pid
// that the kernel has since given to a thread.

#include <future>
#include <sys/types.h>
#include <thread>
#include <unistd.h>

namespace ward::proc::testing {

class ParkedThread {
public:
    ParkedThread()
        : m_thread([this] {
            m_tid.set_value(::gettid());
            m_release.get_future().wait();
        })
    {
        m_id = m_tid.get_future().get();
    }
    ~ParkedThread()
    {
        m_release.set_value();
        m_thread.join();
    }
    ParkedThread(ParkedThread const&) = delete;
    ParkedThread& operator=(ParkedThread const&) = delete;

    pid_t tid() const { return m_id; }

private:
    std::promise<pid_t> m_tid;
    std::promise<void> m_release;
    pid_t m_id { 0 };
    std::thread m_thread;
};

} // namespace ward::proc::testing
