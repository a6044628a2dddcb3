#pragma once

// A window for the subscription tests: records every channel message it takes, answers scripted refusals first,
// and lets a test wait (without sleeping) until it has seen what it expects.

#include <chrono>
#include <condition_variable>
#include <deque>
#include <functional>
#include <hostwarden/commands/call.h>
#include <mutex>
#include <string>
#include <vector>

namespace hostwarden::events::testing {

class FakeWindow final : public commands::WindowLink {
public:
    std::string_view label() const override { return "main"; }
    bool send_to_channel(std::uint64_t, nlohmann::json const&) override { return false; }
    commands::ChannelSend send_text_to_channel(std::uint64_t channel, std::string_view message, commands::WhenFull when_full) override
    {
        std::lock_guard lock { m_mutex };
        if (m_gone)
            return commands::ChannelSend::Gone;
        if (!m_refusals.empty()) {
            auto refusal = m_refusals.front();
            m_refusals.pop_front();
            if (refusal == commands::ChannelSend::Full && when_full == commands::WhenFull::CountMissed)
                ++m_missed;
            return refusal;
        }
        m_channels.push_back(channel);
        m_messages.emplace_back(message);
        m_changed.notify_all();
        return commands::ChannelSend::Sent;
    }

    /// The next sends answer these, in order.
    void refuse(std::initializer_list<commands::ChannelSend> answers)
    {
        std::lock_guard lock { m_mutex };
        m_refusals.insert(m_refusals.end(), answers);
    }
    void go_away()
    {
        std::lock_guard lock { m_mutex };
        m_gone = true;
    }
    std::vector<std::string> messages() const
    {
        std::lock_guard lock { m_mutex };
        return m_messages;
    }
    std::size_t missed() const
    {
        std::lock_guard lock { m_mutex };
        return m_missed;
    }
    /// Waits until `done` holds for the messages so far; false when a generous guard passes first (a hang).
    bool wait_until(std::function<bool(std::vector<std::string> const&)> done) const
    {
        std::unique_lock lock { m_mutex };
        return m_changed.wait_for(lock, std::chrono::seconds { 60 }, [&] { return done(m_messages); });
    }

private:
    mutable std::mutex m_mutex;
    mutable std::condition_variable m_changed;
    bool m_gone { false };
    std::deque<commands::ChannelSend> m_refusals;
    std::vector<std::uint64_t> m_channels;
    std::vector<std::string> m_messages;
    std::size_t m_missed { 0 };
};

} // namespace hostwarden::events::testing
