#pragma once

// Running SteamCMD confined: a kill-on-close job (its own process group, PR_SET_PDEATHSIG, a group kill when the
// run ends or is dropped), its output captured line by line, and limits on silence and on a slow exit.

#include <boost/asio/awaitable.hpp>
#include <chrono>
#include <filesystem>
#include <memory>
#include <string>
#include <string_view>
#include <vector>
#include <ward/steam/steam_error.h>

namespace ward::steam {

/// The result of one finished run.
struct RunOutput {
    /// Standard output, one line per captured line, each ending with a line feed; only its tail when it grew long.
    std::string stdout_text;
    int exit_code { 0 };
    bool stdout_truncated { false };
    /// A standard-output line held "Update complete, launching": SteamCMD replaced itself instead of working.
    bool self_update_seen { false };
};

/// Splits one captured stream into lines, logs them, and keeps standard output's transcript within its cap.
class OutputSink {
public:
    static constexpr std::size_t max_pending = 65536;
    static constexpr std::size_t transcript_cap = 8388608;
    static constexpr std::size_t transcript_keep = 6291456;

    enum class Stream { Stdout, Stderr };
    explicit OutputSink(Stream stream)
        : m_stream(stream)
    {
    }

    void feed(std::string_view chunk);
    /// The end of the stream: the pending bytes become a last line.
    void finish();

    std::string& transcript() { return m_transcript; }
    bool truncated() const { return m_truncated; }
    bool self_update_seen() const { return m_self_update_seen; }

private:
    void handle(std::string_view line);

    Stream m_stream;
    std::string m_pending;
    std::string m_transcript;
    bool m_truncated { false };
    bool m_self_update_seen { false };
};

/// Runs SteamCMD; the interface lets tests stand in for the confined runner.
class SteamCmdRunner {
public:
    virtual ~SteamCmdRunner() = default;
    /// Starts the program and supervises it to the end; every failure is of the Process kind. Cancelling the
    /// awaiting operation kills the program.
    virtual boost::asio::awaitable<SteamOr<RunOutput>> run_confined(
        std::filesystem::path exe, std::vector<std::string> args, std::filesystem::path working_dir)
        = 0;
};

/// The runner's limits.
struct RunnerPolicy {
    /// How long a run may stay silent (no pipe output, no console-log growth), and how long SteamCMD may take to
    /// exit after closing its output.
    std::chrono::milliseconds inactivity_limit { std::chrono::seconds { 1800 } };
    /// How often the console log's size is looked at.
    std::chrono::milliseconds log_poll { std::chrono::seconds { 1 } };
};

/// The real runner.
std::shared_ptr<SteamCmdRunner> make_confined_runner(RunnerPolicy = {});

} // namespace ward::steam
