#pragma once

// Test support: a Notifier that records the text of every notification handed to it and answers from a Script
// (unscripted: delivered), so a test can fail a delivery or hold one back.

#include <boost/asio/awaitable.hpp>
#include <mutex>
#include <string>
#include <vector>
#include <ward/core/seams/notifier.h>
#include <ward/rt/channel/latest.h>
#include <ward/testing/scripted_answer.h>

namespace ward::instance::testing {

class RecordingNotifier final : public core::Notifier {
public:
    ward::testing::Script<core::CoreErrorOr<void>> answers { core::CoreErrorOr<void> {} };

    /// "<label>: <sentence>" of each notification, in the order they were handed over.
    std::vector<std::string> texts() const
    {
        std::lock_guard lock { m_mutex };
        return m_texts;
    }

    /// The number of notifications handed over so far, to wait on.
    rt::LatestReceiver<std::size_t> watch_count() const { return m_count.subscribe(); }

    boost::asio::awaitable<core::CoreErrorOr<void>> notify(core::Notification notification) override
    {
        record(notification.text());
        co_return co_await ward::testing::answer_or_cancelled(answers);
    }

private:
    void record(std::string text)
    {
        std::size_t count = 0;
        {
            std::lock_guard lock { m_mutex };
            m_texts.push_back(std::move(text));
            count = m_texts.size();
        }
        m_count.set(count);
    }

    mutable std::mutex m_mutex;
    std::vector<std::string> m_texts;
    rt::LatestSender<std::size_t> m_count { 0 };
};

} // namespace ward::instance::testing
