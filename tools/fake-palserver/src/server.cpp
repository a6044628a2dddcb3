/*
 * Holds what one fake server knows while it runs and prints its log. The constructor settles the
 * world's name and who is online; after that, calls read or change the state under m_mutex, while
 * the launch options, settings and faults stay fixed and are read without it. Log has a mutex of
 * its own, which may be taken while m_mutex is held, never the other way round. An exit passes
 * between threads: request_exit stores a deadline, and wait_for_exit picks it up and does the last
 * save on the waiting thread.
 */
#include "server.h"

#include <algorithm>
#include <cstdio>
#include <ctime>
#include <fstream>
#include <random>
#include <sstream>
#include <unistd.h>
#include <ward/rt/atomic_file.h>

namespace fake_palserver {

namespace fs = std::filesystem;

namespace {

std::string json_escape(std::string_view text)
{
    std::string out;
    for (char c : text) {
        switch (c) {
        case '"': out += "\\\""; break;
        case '\\': out += "\\\\"; break;
        case '\n': out += "\\n"; break;
        case '\r': out += "\\r"; break;
        case '\t': out += "\\t"; break;
        default:
            if (static_cast<unsigned char>(c) < 0x20) {
                char buffer[8];
                std::snprintf(buffer, sizeof buffer, "\\u%04x", c);
                out += buffer;
            } else {
                out += c;
            }
        }
    }
    return out;
}

bool write_file(fs::path const& path, std::string const& bytes)
{
    return ward::rt::write_file_atomically(path, bytes).has_value();
}

// Whether the file holds this process's pid: how a test aims a fault at one server of several, when it is ready.
bool names_this_process(std::optional<fs::path> const& file)
{
    if (!file)
        return false;
    // The file is opened anew on each call, so a test can switch a fault on or off by rewriting
    // it. A missing file or one without a number fails the read and counts as no.
    std::ifstream in { *file };
    long pid = 0;
    return in >> pid && pid == static_cast<long>(::getpid());
}

} // namespace

bool write_file_atomically(fs::path const& path, std::string const& bytes) { return write_file(path, bytes); }

void Log::raw(std::string_view text)
{
    std::lock_guard lock(m_mutex);
    std::printf("%.*s\n", static_cast<int>(text.size()), text.data());
    // Standard output is usually fully buffered when it is a pipe, so without the flush a waiting
    // reader would not see the line yet.
    std::fflush(stdout);
}

void Log::line(std::string_view category, std::string_view message)
{
    std::time_t now = std::time(nullptr);
    std::tm tm {};
    ::localtime_r(&now, &tm);
    char stamp[32];
    std::strftime(stamp, sizeof stamp, "%Y-%m-%d %H:%M:%S", &tm);
    std::lock_guard lock(m_mutex);
    if (m_json)
        std::printf("{\"timestamp\":\"%s\",\"category\":\"%s\",\"message\":\"%s\"}\n", stamp,
            json_escape(category).c_str(), json_escape(message).c_str());
    else
        std::printf("[%s] [%.*s] %.*s\n", stamp, static_cast<int>(category.size()), category.data(),
            static_cast<int>(message.size()), message.data());
    std::fflush(stdout);
}

Server::Server(fs::path install_root, LaunchOptions launch, ServerSettings settings, Faults faults, Log& log)
    : m_root(std::move(install_root))
    , m_launch(std::move(launch))
    , m_settings(std::move(settings))
    , m_faults(std::move(faults))
    , m_log(log)
{
    m_world_guid = find_or_make_world_guid();
    // With the player cycle the list starts empty, and step_players brings the scripted players in
    // one by one.
    if (!m_faults.player_cycle_requests)
        m_online = m_faults.players;
}

fs::path Server::world_dir() const { return m_root / "Pal" / "Saved" / "SaveGames" / "0" / m_world_guid; }

unsigned Server::max_players() const { return m_launch.players.value_or(m_settings.max_players); }

std::chrono::seconds Server::uptime() const
{
    return std::chrono::duration_cast<std::chrono::seconds>(std::chrono::steady_clock::now() - m_started);
}

bool Server::hung() const { return m_faults.hang || names_this_process(m_faults.hang_pid_file); }

// The name is looked up without building a string, which the set's std::less<> comparator allows.
bool Server::holds_request(std::string_view name) const { return m_faults.hang_requests.contains(name) || hung(); }

bool Server::crash_due() const { return names_this_process(m_faults.crash_pid_file); }

// The game names its world after the GUID in GameUserSettings.ini; a fresh install gets a new one.
std::string Server::find_or_make_world_guid()
{
    auto config = m_root / "Pal" / "Saved" / "Config" / "LinuxServer" / "GameUserSettings.ini";
    if (std::ifstream in { config }) {
        std::string line;
        while (std::getline(in, line)) {
            if (line.starts_with("DedicatedServerName=")) {
                // 20 is the length of "DedicatedServerName=". An empty value does not end the
                // search: later lines, then the save folders, are tried.
                auto guid = line.substr(20);
                // getline leaves the '\r' of a CRLF file on the line, and it would otherwise
                // become part of the folder name.
                while (!guid.empty() && (guid.back() == '\r' || guid.back() == ' '))
                    guid.pop_back();
                if (!guid.empty())
                    return guid;
            }
        }
    }
    std::error_code ec;
    auto saves = m_root / "Pal" / "Saved" / "SaveGames" / "0";
    // With the error code a missing folder gives an empty loop instead of an exception. Only the
    // length of 32 is checked, and the order of the entries is unspecified.
    for (auto const& entry : fs::directory_iterator(saves, ec))
        if (entry.is_directory() && entry.path().filename().string().size() == 32)
            return entry.path().filename().string();
    std::random_device random;
    std::string guid;
    char const* hex = "0123456789ABCDEF";
    for (int i = 0; i < 32; ++i)
        guid += hex[random() % 16];
    fs::create_directories(config.parent_path(), ec);
    // Stored so that the next start on the same root finds this name again.
    write_file(config, "[/Script/Pal.PalGameLocalSettings]\nDedicatedServerName=" + guid + "\n");
    return guid;
}

std::vector<FakePlayer> Server::players_online() const
{
    std::lock_guard lock(m_mutex);
    return m_online;
}

std::vector<FakePlayer> Server::answer_players()
{
    std::lock_guard lock(m_mutex);
    // Copied before the step, so the answer that triggers a step still shows the old list: with a
    // cycle of 3, the third answer is unchanged and the fourth shows the move.
    auto answer = m_online;
    if (m_faults.player_cycle_requests && ++m_players_answers % *m_faults.player_cycle_requests == 0)
        step_players();
    return answer;
}

void Server::step_players()
{
    if (m_faults.players.empty())
        return;
    // The turn wraps round the script, and being online decides the direction: with players A and
    // B the steps are A joins, B joins, A leaves, B leaves. A player taken out by remove_player
    // joins again at the next turn.
    auto const& player = m_faults.players[m_next_cycle % m_faults.players.size()];
    ++m_next_cycle;
    auto here = std::ranges::find_if(m_online, [&](auto const& p) { return p.playerid == player.playerid && p.name == player.name; });
    if (here == m_online.end()) {
        m_online.push_back(player);
        m_log.line("LOG", player.name + " joined the server. (User id: " + player.userid + ")");
    } else {
        m_online.erase(here);
        m_log.line("LOG", player.name + " left the server. (User id: " + player.userid + ")");
    }
}

bool Server::remove_player(std::string_view userid, std::string_view why)
{
    std::lock_guard lock(m_mutex);
    auto here = std::ranges::find_if(m_online, [&](auto const& p) {
        // An empty id matches nobody; otherwise it would hit the first player without a user id. A
        // player who has a user id cannot be removed by player id.
        return !userid.empty() && (p.userid == userid || (p.userid.empty() && p.playerid == userid));
    });
    if (here == m_online.end())
        return false;
    // Logged before the erase, which invalidates the iterator.
    m_log.line("LOG", here->name + " " + std::string(why) + ". (User id: " + here->userid + ")");
    m_online.erase(here);
    return true;
}

void Server::ban(std::string userid)
{
    // Only the id is recorded; m_online is left alone, so putting the player out takes
    // remove_player as well.
    std::lock_guard lock(m_mutex);
    m_banned.insert(std::move(userid));
}

bool Server::unban(std::string const& userid)
{
    std::lock_guard lock(m_mutex);
    return m_banned.erase(userid) > 0;
}

bool Server::save_world()
{
    if (m_faults.save_mode == SaveMode::Refuse) {
        m_log.line("ERROR", "Failed to save the world.");
        return false;
    }
    // The log line and the result are those of a real save, but no file is written and the save
    // count stays.
    if (m_faults.save_mode == SaveMode::Pretend) {
        m_log.line("LOG", "World saved.");
        return true;
    }
    std::error_code ec;
    fs::create_directories(world_dir(), ec);
    unsigned count;
    {
        // The lock covers just the count, so other calls do not wait for the disk. A failed save
        // still uses up its number.
        std::lock_guard lock(m_mutex);
        count = ++m_save_count;
    }
    std::ostringstream body;
    body << "FAKE-PALWORLD-LEVEL\nworld=" << m_world_guid << "\nsave=" << count << "\ntime=" << std::time(nullptr) << "\n";
    bool ok = write_file(world_dir() / "Level.sav", body.str())
        && write_file(world_dir() / "LevelMeta.sav", "FAKE-PALWORLD-META\nworld=" + m_world_guid + "\n");
    m_log.line(ok ? "LOG" : "ERROR", ok ? "World saved." : "Failed to save the world.");
    return ok;
}

void Server::request_exit(int status, std::chrono::milliseconds delay, bool save_first)
{
    std::lock_guard lock(m_mutex);
    auto due = std::chrono::steady_clock::now() + delay;
    // The earliest deadline wins, with its own status and save flag: a request due in 2 s replaces
    // one due in 10 s, while a later or equal one is dropped whole.
    if (!m_exit || due < m_exit->due)
        m_exit = PendingExit { status, due, save_first };
    m_changed.notify_all();
}

std::optional<int> Server::wait_for_exit(std::chrono::milliseconds timeout)
{
    std::unique_lock lock(m_mutex);
    auto until = std::chrono::steady_clock::now() + timeout;
    if (m_exit && m_exit->due < until)
        until = m_exit->due;
    // The end of the wait is fixed on entry. A request without delay ends it at once; one with a
    // delay that arrives meanwhile is noticed when the timeout ends at the latest, if due by then.
    m_changed.wait_until(lock, until, [&] { return m_exit && std::chrono::steady_clock::now() >= m_exit->due; });
    if (!m_exit || std::chrono::steady_clock::now() < m_exit->due)
        return std::nullopt;
    auto pending = *m_exit;
    // save_world locks m_mutex itself, so saving with the lock held would deadlock. m_exit stays
    // set, so a further call would answer again.
    lock.unlock();
    if (pending.save_first)
        save_world();
    return pending.status;
}

} // namespace fake_palserver
