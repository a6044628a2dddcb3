#pragma once

// The state of one fake server: who is online, the world, and the exit the REST API or a fault asks for.

#include <atomic>
#include <chrono>
#include <condition_variable>
#include <filesystem>
#include <mutex>
#include <optional>
#include <set>
#include <string>
#include <string_view>
#include <vector>
#include "settings.h"

namespace fake_palserver {

/// Prints the server's log to standard output, one line at a time, as text or JSON lines.
class Log {
public:
    explicit Log(bool json) : m_json(json) { }
    void line(std::string_view category, std::string_view message);
    /// One line as it is, in either log format (the fixed "listening ..." line).
    void raw(std::string_view text);

private:
    bool m_json;
    std::mutex m_mutex;
};

class Server {
public:
    Server(std::filesystem::path install_root, LaunchOptions launch, ServerSettings settings, Faults faults, Log& log);

    LaunchOptions const& launch() const { return m_launch; }
    ServerSettings const& settings() const { return m_settings; }
    Faults const& faults() const { return m_faults; }
    Log& log() { return m_log; }
    std::string const& world_guid() const { return m_world_guid; }
    std::filesystem::path world_dir() const;
    unsigned max_players() const;
    std::chrono::seconds uptime() const;

    /// True while the hang fault holds: the REST API answers nothing.
    bool hung() const;
    /// True while the request of this name (the part after /v1/api/) is to be held unanswered.
    bool holds_request(std::string_view name) const;
    /// True once the crash fault names this server: the main loop then crashes it.
    bool crash_due() const;

    std::vector<FakePlayer> players_online() const;
    /// The players list as `players` answers it; with the players cycle, every Nth answer moves the scripted
    /// players one step in or out, so a test sees them come and go at the pace of its own requests.
    std::vector<FakePlayer> answer_players();
    /// Removes the online player whose id is `userid` (the player id for a player without a user id).
    bool remove_player(std::string_view userid, std::string_view why);
    /// The ids banned since start; `unban` answers false for an id that is not banned.
    void ban(std::string userid);
    bool unban(std::string const& userid);

    /// Writes Level.sav and LevelMeta.sav of the world; false when the faults refuse or the write failed.
    bool save_world();

    /// Asks the main loop to end the process with this status after `delay`.
    void request_exit(int status, std::chrono::milliseconds delay, bool save_first);
    /// Waits until an exit is due or the timeout passes; answers the status when one is due.
    std::optional<int> wait_for_exit(std::chrono::milliseconds timeout);

private:
    std::string find_or_make_world_guid();
    void step_players(); // Called with m_mutex held.

    std::filesystem::path m_root;
    LaunchOptions m_launch;
    ServerSettings m_settings;
    Faults m_faults;
    Log& m_log;
    std::string m_world_guid;
    std::chrono::steady_clock::time_point m_started { std::chrono::steady_clock::now() };

    mutable std::mutex m_mutex;
    std::condition_variable m_changed;
    std::vector<FakePlayer> m_online;
    std::set<std::string> m_banned;
    std::size_t m_next_cycle { 0 };
    unsigned m_players_answers { 0 };
    unsigned m_save_count { 0 };
    struct PendingExit {
        int status;
        std::chrono::steady_clock::time_point due;
        bool save_first;
    };
    std::optional<PendingExit> m_exit;
};

/// Serves the REST admin API on 127.0.0.1 until the process ends; the bound port (port 0 asks the kernel for a
/// free one), or nothing when the port cannot be bound.
std::optional<std::uint16_t> start_rest_server(Server& server);

/// The UDP ports the server holds.
struct GamePorts {
    std::uint16_t game { 0 };
    std::uint16_t query { 0 };
};

/// Binds the game and query ports (UDP) the way the game holds them (port 0: a free one); nothing when one is taken.
std::optional<GamePorts> bind_game_ports(Server& server);

/// Writes the file through a temporary file and a rename, so a reader sees all of it or nothing.
bool write_file_atomically(std::filesystem::path const& path, std::string const& bytes);

} // namespace fake_palserver
