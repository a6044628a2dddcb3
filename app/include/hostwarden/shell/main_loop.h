#pragma once
// The process's main thread runs the shell's event loop (GTK in desktop mode, a plain loop headless). Work that
// must run there — in-place commands, window and dialog calls — is posted to it.

#include <functional>
#include <future>
#include <memory>
#include <type_traits>

namespace hostwarden::shell {

/// The main thread's event loop; post() and run_and_wait() may be called from any thread.
class MainLoop {
public:
    virtual ~MainLoop() = default;
    /// Queues the function to run on the main thread.
    virtual void post(std::function<void()>) = 0;
    /// True on the thread that runs the loop.
    virtual bool on_main_thread() const = 0;
    /// Ends the loop; the program then shuts down.
    virtual void quit() = 0;

    /// Asks the loop to end with the exit code, from any thread: on the main thread the exit gate (the run-event
    /// hook's "exit requested") decides, and the loop quits unless it prevents the exit.
    void request_exit(int code);
    /// Set once by `run` before the loop starts: answers whether a requested exit may go ahead.
    void set_exit_gate(std::function<bool(int code)> gate) { m_exit_gate = std::move(gate); }

    /// Runs the function on the main thread and waits for its result (directly when already there). For
    /// short work such as a GTK dialog, whose own loop keeps the window responsive; never from the main thread
    /// while it waits for something else.
    template<typename F>
    auto run_and_wait(F&& function) -> std::invoke_result_t<F&>
    {
        using R = std::invoke_result_t<F&>;
        if (on_main_thread())
            return function();
        std::packaged_task<R()> task { std::forward<F>(function) };
        auto result = task.get_future();
        auto shared = std::make_shared<std::packaged_task<R()>>(std::move(task));
        post([shared] { (*shared)(); });
        return result.get();
    }

private:
    std::function<bool(int)> m_exit_gate;
};

/// The application's exit request: through the loop of this process, or, when no loop runs, the log is flushed
/// and the process ends at once with the code.
void request_app_exit(int code);

/// The loop of this process, once the shell has started it (null before and in tests).
MainLoop* main_loop();
/// Set by the shell when its loop starts (and to null when it has ended).
void set_main_loop(MainLoop*);

} // namespace hostwarden::shell
