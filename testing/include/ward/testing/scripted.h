#pragma once

// Test support for fakes: the answers of one faked operation. Each call takes the next scripted answer, or the
// default when none is left; a scripted hang makes that call wait until the test releases it or the caller's
// wait is cancelled. Thread-safe; header-only over ward-rt.

#include <boost/asio/awaitable.hpp>
#include <cassert>
#include <cstddef>
#include <deque>
#include <functional>
#include <memory>
#include <mutex>
#include <optional>
#include <utility>
#include <ward/rt/channel/first_ready.h>
#include <ward/rt/channel/latest.h>

namespace ward::testing {

/// The test's end of one scripted hang: a first_ready source that becomes ready once released.
class Release {
public:
    Release()
        : m_state(std::make_shared<State>())
    {
    }

    /// Lets the hung call go on to its answer.
    void release()
    {
        {
            std::lock_guard lock { m_state->mutex };
            m_state->released = true;
        }
        m_state->wake_list.wake_all();
    }
    bool ready()
    {
        std::lock_guard lock { m_state->mutex };
        return m_state->released;
    }
    rt::WakeList& wake_list() { return m_state->wake_list; }

private:
    struct State {
        std::mutex mutex;
        bool released { false };
        rt::WakeList wake_list;
    };
    std::shared_ptr<State> m_state;
};

/// The answers of one operation.
template<typename T>
class Script {
public:
    /// Calls beyond the script answer a copy of `fallback`.
    explicit Script(T fallback)
        requires std::copy_constructible<T>
        : m_default([fallback = std::move(fallback)] { return fallback; })
    {
    }
    /// Calls beyond the script answer what `make_default` makes (for answers that cannot be copied).
    explicit Script(std::function<T()> make_default)
        : m_default(std::move(make_default))
    {
    }

    /// The next unscripted call answers `result`.
    void push(T result)
    {
        std::lock_guard lock { m_mutex };
        m_steps.push_back(Step { std::move(result), std::nullopt });
    }
    /// The next unscripted call hangs until the answer's release (then answers `result`) or until the caller's
    /// wait is cancelled.
    Release push_hang(T result)
    {
        Release release;
        std::lock_guard lock { m_mutex };
        m_steps.push_back(Step { std::move(result), release });
        return release;
    }
    void set_default(T fallback)
        requires std::copy_constructible<T>
    {
        std::lock_guard lock { m_mutex };
        m_default = [fallback = std::move(fallback)] { return fallback; };
    }
    /// Calls beyond the script answer what `make_default` makes, from now on (an answer with an effect, such as a
    /// fake server that goes when it is asked to).
    void answer_with(std::function<T()> make_default)
    {
        std::lock_guard lock { m_mutex };
        m_default = std::move(make_default);
    }

    /// Calls made so far.
    std::size_t calls() const { return m_calls.current(); }
    /// Calls waiting in a hang now.
    std::size_t hanging() const
    {
        std::lock_guard lock { m_mutex };
        return m_hanging;
    }
    /// A first_ready source that is ready after each new call, so a test can wait until the code calls.
    rt::LatestReceiver<std::size_t> watch_calls() const { return m_calls.subscribe(); }

    /// The answer of the next call; nothing when it hung and its wait was cancelled.
    boost::asio::awaitable<std::optional<T>> next()
    {
        auto step = take();
        if (step.hang) {
            Hanging hanging { *this };
            auto woke = co_await rt::first_ready(*step.hang);
            if (!woke)
                co_return std::nullopt;
        }
        co_return std::move(step.result);
    }

    /// The answer of the next call of a synchronous operation; a scripted hang is a broken test.
    T next_now()
    {
        auto step = take();
        assert(!step.hang && "a synchronous operation cannot hang");
        return std::move(step.result);
    }

private:
    struct Step {
        T result;
        std::optional<Release> hang;
    };
    struct Hanging {
        Script& script;
        explicit Hanging(Script& s)
            : script(s)
        {
            std::lock_guard lock { script.m_mutex };
            ++script.m_hanging;
        }
        ~Hanging()
        {
            std::lock_guard lock { script.m_mutex };
            --script.m_hanging;
        }
    };

    Step take()
    {
        std::optional<Step> step;
        {
            std::lock_guard lock { m_mutex };
            if (!m_steps.empty()) {
                step.emplace(std::move(m_steps.front()));
                m_steps.pop_front();
            } else {
                step.emplace(Step { m_default(), std::nullopt });
            }
        }
        m_calls.modify([](std::size_t& n) { ++n; });
        return std::move(*step);
    }

    mutable std::mutex m_mutex;
    std::deque<Step> m_steps;
    std::function<T()> m_default;
    std::size_t m_hanging { 0 };
    rt::LatestSender<std::size_t> m_calls { 0 };
};

} // namespace ward::testing
