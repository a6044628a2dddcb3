#pragma once

// What the fake server is told: its command line, the install's PalWorldSettings.ini, and the faults file.

#include <cstdint>
#include <filesystem>
#include <optional>
#include <set>
#include <string>
#include <vector>

namespace fake_palserver {

/// The launch options the real server takes, as far as the fake one honours them.
struct LaunchOptions {
    std::uint16_t game_port { 8211 };
    std::uint16_t query_port { 27015 };
    std::optional<unsigned> players;
    bool public_lobby { false };
    bool json_log { false };
    std::optional<std::filesystem::path> ports_file; // -portsfile=PATH: where the bound ports are reported.
    std::vector<std::string> unknown;
};

LaunchOptions parse_launch_options(int argc, char** argv);

/// The members of the OptionSettings line the fake server reads.
struct ServerSettings {
    std::string server_name { "Default Palworld Server" };
    std::string description;
    std::string admin_password;
    bool rest_enabled { false };
    std::uint16_t rest_port { 8212 };
    unsigned max_players { 32 };
    bool found { false };
};

/// Reads `OptionSettings=(...)` the tolerant way the game does: unknown keys are ignored.
ServerSettings parse_option_settings(std::string const& file_text);

enum class SaveMode { Write, Refuse, Pretend };
enum class PasswordMode { Check, RejectAll, AcceptAll };

struct FakePlayer {
    std::string name;
    std::string playerid;
    std::string userid;
    /// `level` and `ping` as the players answer sends them: a JSON number, or a JSON string when the faults file
    /// quotes the value; none: the server's own figure.
    std::optional<std::string> level;
    std::optional<std::string> ping;
};

/// Faults and scripted behaviour, from the faults file beside the executable and FAKE_PALSERVER_* variables. Every
/// fault that strikes after the start is armed by a state the test controls (a file it writes, the requests it
/// sends), never by the time since the start, which a loaded machine decides.
struct Faults {
    /// The boot waits, before binding any port, until this file exists.
    std::optional<std::filesystem::path> boot_wait_file;
    /// The server crashes once this file holds its own pid.
    std::optional<std::filesystem::path> crash_pid_file;
    int crash_exit_code { 0 }; // 0: die by SIGSEGV like a real crash.
    /// Every REST request is accepted and never answered, from the start.
    bool hang { false };
    /// The REST requests of these names (the part after /v1/api/) are accepted and never answered.
    std::set<std::string, std::less<>> hang_requests;
    /// The REST API hangs while this file holds the server's own pid, so a test can hang one server of several.
    std::optional<std::filesystem::path> hang_pid_file;
    /// Once this file exists, the REST listener closes (the process lives on) and "<file>.closed" is written.
    std::optional<std::filesystem::path> rest_close_file;
    /// While this file exists, the REST listener is closed and opened again on its port, over and over; the number
    /// of reopenings is written to "<file>.cycles".
    std::optional<std::filesystem::path> rest_cycle_file;
    unsigned grow_memory_mb_per_sec { 0 };
    /// Growth stops while the MiB grown reach the number this file holds (read at each step).
    std::optional<std::filesystem::path> grow_memory_cap_file;
    bool ignore_shutdown { false };
    bool ignore_sigterm { false };
    SaveMode save_mode { SaveMode::Write };
    PasswordMode password_mode { PasswordMode::Check };
    bool malformed_responses { false };
    bool oversized_responses { false };
    std::vector<FakePlayer> players;
    /// The players join and leave in turn, one step after every this many answers to `players`.
    std::optional<unsigned> player_cycle_requests;
    std::string version { "v0.3.11.58000" };
    std::vector<std::string> problems; // Lines of the faults file that were not understood.
};

/// Reads the faults file (when it exists), then lets FAKE_PALSERVER_<KEY> variables override each key.
Faults load_faults(std::filesystem::path const& file);

} // namespace fake_palserver
