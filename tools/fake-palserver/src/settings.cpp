/*
 * Turns the command line, the text of the settings file and the faults into plain structs. Each
 * parser begins with the struct's defaults and overwrites what it recognises, so a number that
 * does not parse does not stop the start. Fault lines and environment variables both pass through
 * apply, one key at a time, and what it cannot use is collected in problems for the caller to
 * report.
 */
#include <ward/rt/text.h>
#include "settings.h"

#include <algorithm>
#include <cctype>
#include <charconv>
#include <cstdlib>
#include <fstream>
#include <map>
#include <sstream>
#include <string_view>

namespace fake_palserver {

namespace {

std::string lower(std::string_view text)
{
    return ward::rt::ascii_lowercase(text);
}

// The whole text must be one number that fits T: "8211x", " 8211" and an empty text give nothing,
// and so does 70000 for a 16-bit port.
template<typename T>
std::optional<T> number(std::string_view text)
{
    T value {};
    auto [end, ec] = std::from_chars(text.data(), text.data() + text.size(), value);
    if (ec != std::errc {} || end != text.data() + text.size())
        return std::nullopt;
    return value;
}

// Any other word, a misspelt one included, counts as false and is not reported as a problem.
bool truthy(std::string_view value)
{
    auto v = lower(ward::rt::trim_ascii_space(value));
    return v == "1" || v == "true" || v == "yes" || v == "on";
}

} // namespace

LaunchOptions parse_launch_options(int argc, char** argv)
{
    LaunchOptions options;
    for (int i = 1; i < argc; ++i) {
        std::string_view arg = argv[i];
        // The option name matches in any case, so the key passed in must be lowercase. The value
        // is cut from the original argument, which keeps the case of a path.
        auto value_of = [&](std::string_view key) -> std::optional<std::string_view> {
            if (lower(arg.substr(0, key.size())) == key)
                return arg.substr(key.size());
            return std::nullopt;
        };
        if (auto v = value_of("-port=")) {
            // A bad port keeps the value set so far and is not listed in unknown: "-port=70000"
            // alone leaves 8211.
            if (auto port = number<std::uint16_t>(*v))
                options.game_port = *port;
        } else if (auto v = value_of("-queryport=")) {
            if (auto port = number<std::uint16_t>(*v))
                options.query_port = *port;
        } else if (auto v = value_of("-players=")) {
            // Unlike the ports, a bad number clears the option, and Server::max_players then falls
            // back to the settings file.
            options.players = number<unsigned>(*v);
        } else if (lower(arg) == "-publiclobby" || lower(arg) == "epicapp=palserver") {
            options.public_lobby = true;
        } else if (auto v = value_of("-portsfile=")) {
            options.ports_file = std::string(*v);
        } else if (auto v = value_of("-logformat=")) {
            options.json_log = lower(*v) == "json";
        } else {
            options.unknown.emplace_back(arg);
        }
    }
    return options;
}

ServerSettings parse_option_settings(std::string const& file_text)
{
    ServerSettings settings;
    std::istringstream lines(file_text);
    std::string line;
    std::string_view body;
    while (std::getline(lines, line)) {
        auto view = ward::rt::trim_ascii_space(line);
        // The first line that has both the opening and the closing parenthesis is used; a list
        // spread over several lines is not found.
        if (view.starts_with("OptionSettings=(") && view.ends_with(")")) {
            // 16 is the length of "OptionSettings=(", and 17 counts the closing parenthesis too:
            // "OptionSettings=(A=1)" has 20 characters, so 3 are kept, "A=1". Both checks passing
            // means at least 17 characters, so the subtraction cannot wrap. The view points into
            // line, which must not change before the copy below.
            body = view.substr(16, view.size() - 17);
            settings.found = true;
            break;
        }
    }
    if (!settings.found)
        return settings;
    std::string copy(body);
    // Elements are separated by commas outside double quotes.
    std::map<std::string, std::string> values;
    std::size_t i = 0;
    while (i < copy.size()) {
        std::size_t eq = copy.find('=', i);
        // A rest without '=' holds no further pair, so parsing stops and keeps what it has.
        if (eq == std::string::npos)
            break;
        std::string key(ward::rt::trim_ascii_space(std::string_view(copy).substr(i, eq - i)));
        std::size_t j = eq + 1;
        std::string value;
        // A quoted value runs to the next quote, commas and outer spaces included; a backslash has
        // no special meaning. Without a closing quote it takes the rest of the text, and j ends
        // past the size, which the loop conditions allow for.
        if (j < copy.size() && copy[j] == '"') {
            ++j;
            while (j < copy.size() && copy[j] != '"')
                value += copy[j++];
            ++j;
            // Whatever stands between the closing quote and the comma is dropped.
            while (j < copy.size() && copy[j] != ',')
                ++j;
        } else {
            std::size_t end = copy.find(',', j);
            if (end == std::string::npos)
                end = copy.size();
            value = std::string(ward::rt::trim_ascii_space(std::string_view(copy).substr(j, end - j)));
            j = end;
        }
        // A repeated key keeps its last value. Keys are case-sensitive here, unlike the launch
        // options and the fault keys.
        values[key] = value;
        // j stands on the comma or at or past the end, so one more step reaches the next key or
        // ends the loop.
        i = j + 1;
    }
    // Tells an absent key, which keeps the default, from one given with an empty value, which
    // replaces it.
    auto get = [&](char const* key) -> std::optional<std::string> {
        if (auto it = values.find(key); it != values.end())
            return it->second;
        return std::nullopt;
    };
    if (auto v = get("ServerName"))
        settings.server_name = *v;
    if (auto v = get("ServerDescription"))
        settings.description = *v;
    if (auto v = get("AdminPassword"))
        settings.admin_password = *v;
    if (auto v = get("RESTAPIEnabled"))
        settings.rest_enabled = truthy(*v);
    if (auto v = get("RESTAPIPort"))
        if (auto port = number<std::uint16_t>(*v))
            settings.rest_port = *port;
    if (auto v = get("ServerPlayerMaxNum"))
        if (auto max = number<unsigned>(*v))
            settings.max_players = *max;
    return settings;
}

namespace {

// players=Name/playerid/userid/level/ping;Other/playerid/  (userid may be empty: a crossplay player; level and
// ping are optional, a quoted value is sent as a JSON string).
std::vector<FakePlayer> parse_players(std::string_view value)
{
    std::vector<FakePlayer> players;
    while (!value.empty()) {
        auto end = value.find(';');
        auto entry = ward::rt::trim_ascii_space(value.substr(0, end));
        // The rest is advanced before the check for an empty entry; otherwise the continue would
        // meet the same ';' forever.
        value = end == std::string_view::npos ? std::string_view {} : value.substr(end + 1);
        if (entry.empty())
            continue;
        std::vector<std::string> parts;
        for (;;) {
            auto slash = entry.find('/');
            parts.emplace_back(entry.substr(0, slash));
            if (slash == std::string_view::npos)
                break;
            entry = entry.substr(slash + 1);
        }
        // Makes parts[0] to parts[4] valid for short entries; parts after the fifth are ignored.
        // "A/1//7" splits into A, 1, an empty user id and 7, so the level is 7 and the ping stays
        // unset.
        parts.resize(std::max<std::size_t>(parts.size(), 5));
        FakePlayer player { parts[0], parts[1], parts[2], {}, {} };
        if (!parts[3].empty())
            player.level = parts[3];
        if (!parts[4].empty())
            player.ping = parts[4];
        players.push_back(std::move(player));
    }
    return players;
}

std::filesystem::path path_of(std::string_view value) { return std::string { ward::rt::trim_ascii_space(value) }; }

// hang_requests=players,metrics: the names of the requests under /v1/api/.
std::set<std::string, std::less<>> names(std::string_view value)
{
    std::set<std::string, std::less<>> found;
    while (!value.empty()) {
        auto end = value.find(',');
        auto name = ward::rt::trim_ascii_space(value.substr(0, end));
        value = end == std::string_view::npos ? std::string_view {} : value.substr(end + 1);
        // Empty names are skipped, so "players,,metrics" yields two.
        if (!name.empty())
            found.emplace(name);
    }
    return found;
}

// Sets the field for one key, which must already be lowercase. A later call for the same key
// replaces the earlier value, the whole players list included. A rejected value leaves the field
// as it was and is recorded through bad.
void apply(Faults& faults, std::string const& key, std::string_view value)
{
    auto bad = [&] { faults.problems.push_back(key + "=" + std::string(value)); };
    if (key == "boot_wait_file") {
        faults.boot_wait_file = path_of(value);
    } else if (key == "crash_pid_file") {
        faults.crash_pid_file = path_of(value);
    } else if (key == "crash_exit_code") {
        if (auto v = number<int>(ward::rt::trim_ascii_space(value))) faults.crash_exit_code = *v; else bad();
    } else if (key == "hang") {
        faults.hang = truthy(value);
    } else if (key == "hang_requests") {
        faults.hang_requests = names(value);
    } else if (key == "hang_pid_file") {
        faults.hang_pid_file = path_of(value);
    } else if (key == "rest_close_file") {
        faults.rest_close_file = path_of(value);
    } else if (key == "rest_cycle_file") {
        faults.rest_cycle_file = path_of(value);
    } else if (key == "grow_memory_mb_per_sec") {
        if (auto v = number<unsigned>(ward::rt::trim_ascii_space(value))) faults.grow_memory_mb_per_sec = *v; else bad();
    } else if (key == "grow_memory_cap_file") {
        faults.grow_memory_cap_file = path_of(value);
    } else if (key == "ignore_shutdown") {
        faults.ignore_shutdown = truthy(value);
    } else if (key == "ignore_sigterm") {
        faults.ignore_sigterm = truthy(value);
    } else if (key == "save") {
        auto v = lower(ward::rt::trim_ascii_space(value));
        if (v == "write") faults.save_mode = SaveMode::Write;
        else if (v == "refuse") faults.save_mode = SaveMode::Refuse;
        else if (v == "pretend") faults.save_mode = SaveMode::Pretend;
        else bad();
    } else if (key == "password") {
        auto v = lower(ward::rt::trim_ascii_space(value));
        if (v == "check") faults.password_mode = PasswordMode::Check;
        else if (v == "reject_all") faults.password_mode = PasswordMode::RejectAll;
        else if (v == "accept_all") faults.password_mode = PasswordMode::AcceptAll;
        else bad();
    } else if (key == "malformed_responses") {
        faults.malformed_responses = truthy(value);
    } else if (key == "oversized_responses") {
        faults.oversized_responses = truthy(value);
    } else if (key == "players") {
        faults.players = parse_players(value);
    } else if (key == "player_cycle_requests") {
        // Zero is refused because Server::answer_players takes a remainder by this number.
        if (auto v = number<unsigned>(ward::rt::trim_ascii_space(value)); v && *v > 0) faults.player_cycle_requests = *v; else bad();
    } else if (key == "version") {
        faults.version = std::string(ward::rt::trim_ascii_space(value));
    } else {
        bad();
    }
}

// The keys looked up in the environment. They must match the branches in apply: a key missing here
// would work from the file only, and one missing there would be reported as a problem when its
// variable is set.
constexpr std::string_view keys[] = { "boot_wait_file", "crash_pid_file", "crash_exit_code", "hang", "hang_requests",
    "hang_pid_file", "rest_close_file", "rest_cycle_file", "grow_memory_mb_per_sec", "grow_memory_cap_file", "ignore_shutdown", "ignore_sigterm", "save", "password",
    "malformed_responses", "oversized_responses", "players", "player_cycle_requests", "version" };

} // namespace

Faults load_faults(std::filesystem::path const& file)
{
    Faults faults;
    if (std::ifstream in { file }) {
        std::string line;
        while (std::getline(in, line)) {
            auto view = ward::rt::trim_ascii_space(line);
            // Comments and section headers are recognised by the first character only; a '#' after
            // a value belongs to the value.
            if (view.empty() || view.front() == '#' || view.front() == ';' || view.front() == '[')
                continue;
            auto eq = view.find('=');
            if (eq == std::string_view::npos) {
                faults.problems.emplace_back(view);
                continue;
            }
            // The split is at the first '=', so the value may contain more of them. Only the key
            // is lowercased: "Hang = Yes" calls apply with "hang" and "Yes".
            apply(faults, lower(ward::rt::trim_ascii_space(view.substr(0, eq))), ward::rt::trim_ascii_space(view.substr(eq + 1)));
        }
    }
    // Runs after the file so that a variable wins: hang=1 in the file and FAKE_PALSERVER_HANG=0
    // leave the hang off. A variable with a bad number keeps the file's value and adds a problem.
    for (auto key : keys) {
        std::string name = "FAKE_PALSERVER_";
        for (char c : key)
            name += static_cast<char>(std::toupper(static_cast<unsigned char>(c)));
        if (char const* value = std::getenv(name.c_str()))
            apply(faults, std::string(key), value);
    }
    return faults;
}

} // namespace fake_palserver
