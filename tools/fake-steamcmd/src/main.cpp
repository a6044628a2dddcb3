// A stand-in for SteamCMD's Linux program (linux32/steamcmd, started by steamcmd.sh). It understands the two
// command lines Hostwarden sends:
//   +force_install_dir <dir> +login anonymous +app_update 2394010 [validate] +quit
//   +login anonymous +app_info_update 1 +app_info_print 2394010 +quit
// It prints SteamCMD-like console and progress lines to standard output and to logs/console_log.txt of its
// folder, installs the fake game server with an app manifest, and answers the app-info query with KeyValues.
//
// Faults and figures come from "fake-steamcmd.cfg" in its folder (or the file named by FAKE_STEAMCMD_SETTINGS),
// one key=value per line:
//   public_buildid=N      the public branch's build (installed by app_update, printed by app_info_print); 100
//   self_update_once=1    the first run prints "Update complete, launching" and exits 7
//   fail=disk_full        app_update fails as on a full disk (exit 8)
//   silent=1              print nothing and never end: wait until killed
//   partial=1             app_update writes an incomplete manifest and exits 0
//   untouched=1           app_update claims success without touching the manifest
//   download_hold_file=PATH  app_update pauses once its download is half done, until PATH exists
//   server_binary=PATH    the program copied in as the server (else FAKE_STEAMCMD_SERVER_BINARY, else a script)

#include <chrono>
#include <cstdio>
#include <cstdlib>
#include <filesystem>
#include <fstream>
#include <iostream>
#include <map>
#include <string>
#include <thread>
#include <vector>

namespace fs = std::filesystem;

namespace {

fs::path g_home;
std::ofstream g_console;
std::map<std::string, std::string> g_settings;

void say(std::string const& line)
{
    std::cout << line << '\n' << std::flush;
    g_console << line << '\n' << std::flush;
}

std::string setting(std::string const& key, std::string const& fallback = {})
{
    auto it = g_settings.find(key);
    return it == g_settings.end() ? fallback : it->second;
}

long long setting_number(std::string const& key, long long fallback)
{
    auto text = setting(key);
    return text.empty() ? fallback : std::atoll(text.c_str());
}

void load_settings()
{
    char const* named = std::getenv("FAKE_STEAMCMD_SETTINGS");
    std::ifstream in(named ? fs::path { named } : g_home / "fake-steamcmd.cfg");
    std::string line;
    while (std::getline(in, line)) {
        auto eq = line.find('=');
        if (eq != std::string::npos && !line.starts_with('#'))
            g_settings[line.substr(0, eq)] = line.substr(eq + 1);
    }
}

void banner()
{
    say("Redirecting stderr to '" + (g_home / "logs" / "stderr.txt").string() + "'");
    say("[  0%] Checking for available updates...");
    say("[----] Verifying installation...");
    say("Steam Console Client (c) Valve Corporation - version 1733265492");
    say("-- type 'quit' to exit --");
    say("Loading Steam API...OK");
    say("Connecting anonymously to Steam Public...OK");
    say("Waiting for client config...OK");
    say("Waiting for user info...OK");
}

void write_file(fs::path const& path, std::string const& content, bool executable = false)
{
    fs::create_directories(path.parent_path());
    std::ofstream(path, std::ios::binary | std::ios::trunc) << content;
    if (executable)
        fs::permissions(path, fs::perms::owner_all | fs::perms::group_read | fs::perms::group_exec, fs::perm_options::replace);
}

std::string manifest(std::string const& appid, long long buildid, int state_flags, long long done, long long total)
{
    return "\"AppState\"\n{\n\t\"appid\"\t\t\"" + appid + "\"\n\t\"Universe\"\t\t\"1\"\n\t\"name\"\t\t\"Palworld Dedicated Server\"\n"
        + "\t\"StateFlags\"\t\t\"" + std::to_string(state_flags) + "\"\n\t\"installdir\"\t\t\"PalServer\"\n"
        + "\t\"buildid\"\t\t\"" + std::to_string(buildid) + "\"\n\t\"BytesToDownload\"\t\t\"" + std::to_string(total) + "\"\n"
        + "\t\"BytesDownloaded\"\t\t\"" + std::to_string(done) + "\"\n\t\"TargetBuildID\"\t\t\"" + std::to_string(buildid) + "\"\n}\n";
}

void install_server(fs::path const& dir)
{
    auto shipping = dir / "Pal" / "Binaries" / "Linux" / "PalServer-Linux-Shipping";
    fs::create_directories(shipping.parent_path());
    std::string source = setting("server_binary");
    if (source.empty())
        if (char const* named = std::getenv("FAKE_STEAMCMD_SERVER_BINARY"))
            source = named;
    if (!source.empty()) {
        fs::copy_file(source, shipping, fs::copy_options::overwrite_existing);
        fs::permissions(shipping, fs::perms::owner_all | fs::perms::group_read | fs::perms::group_exec, fs::perm_options::replace);
    } else {
        write_file(shipping, "#!/bin/sh\necho \"placeholder Palworld server: $*\"\n", true);
    }
    write_file(dir / "PalServer.sh", "#!/bin/sh\nexec \"$(dirname \"$0\")/Pal/Binaries/Linux/PalServer-Linux-Shipping\" \"$@\"\n", true);
    write_file(dir / "DefaultPalWorldSettings.ini",
        "; This configuration file is a sample of the default server settings.\n"
        "; Changes to this file will NOT be reflected on the server.\n"
        "; To change the server settings, modify Pal/Saved/Config/LinuxServer/PalWorldSettings.ini.\n"
        "[/Script/Pal.PalGameWorldSettings]\n"
        "OptionSettings=(Difficulty=None,ServerName=\"Default Palworld Server\",ServerDescription=\"\",AdminPassword=\"\","
        "ServerPassword=\"\",PublicPort=8211,PublicIP=\"\",RCONEnabled=False,RCONPort=25575,RESTAPIEnabled=False,"
        "RESTAPIPort=8212,ServerPlayerMaxNum=32)\n");
}

bool on(std::string const& key)
{
    auto const value = setting(key);
    return value == "1" || value == "true";
}

// An install under way for as long as the test needs to look at it: the download stays half done until the test
// makes the file. A test that sets no file never waits.
void hold_download()
{
    auto const file = setting("download_hold_file");
    if (file.empty())
        return;
    std::error_code ec;
    while (!fs::exists(file, ec))
        std::this_thread::sleep_for(std::chrono::milliseconds { 20 });
}

int app_update(fs::path const& dir, std::string const& appid, bool validate)
{
    auto const buildid = setting_number("public_buildid", 100);
    constexpr long long total = 1000;
    auto progress = [&](std::string const& code, std::string const& stage, long long done) {
        char line[160];
        std::snprintf(line, sizeof line, " Update state (%s) %s, progress: %.2f (%lld / %lld)", code.c_str(), stage.c_str(),
            100.0 * static_cast<double>(done) / total, done, total);
        say(line);
    };
    if (on("untouched")) {
        say("Success! App '" + appid + "' already up to date.");
        return 0;
    }
    progress("0x3", "reconfiguring", 0);
    if (validate)
        for (long long done : { 0, 500, 1000 })
            progress("0x5", "verifying install", done);
    progress("0x11", "preallocating", 0);
    if (setting("fail") == "disk_full") {
        progress("0x61", "downloading", 250);
        say("Error! App '" + appid + "' state is 0x202 after update job.");
        return 8;
    }
    fs::create_directories(dir / "steamapps");
    if (on("partial")) {
        progress("0x61", "downloading", 400);
        write_file(dir / "steamapps" / ("appmanifest_" + appid + ".acf"), manifest(appid, buildid, 6, 400, total));
        return 0;
    }
    for (long long done : { 250, 500, 750, 1000 }) {
        progress("0x61", "downloading", done);
        if (done == total / 2)
            hold_download();
    }
    progress("0x101", "committing", 1000);
    install_server(dir);
    write_file(dir / "steamapps" / ("appmanifest_" + appid + ".acf"), manifest(appid, buildid, 4, total, total));
    say("Success! App '" + appid + "' fully installed.");
    return 0;
}

int app_info_print(std::string const& appid)
{
    auto const buildid = std::to_string(setting_number("public_buildid", 100));
    say("AppID : " + appid + ", change number : 26000000/0, last change : Mon Dec 14 10:00:00 2026 ");
    say("\"" + appid + "\"\n{\n\t\"common\"\n\t{\n\t\t\"name\"\t\t\"Palworld Dedicated Server\"\n\t\t\"type\"\t\t\"Tool\"\n\t}\n"
        + "\t\"depots\"\n\t{\n\t\t\"2394012\"\n\t\t{\n\t\t\t\"config\"\n\t\t\t{\n\t\t\t\t\"oslist\"\t\t\"linux\"\n\t\t\t}\n\t\t}\n"
        + "\t\t\"branches\"\n\t\t{\n\t\t\t\"public\"\n\t\t\t{\n\t\t\t\t\"buildid\"\t\t\"" + buildid + "\"\n"
        + "\t\t\t\t\"timeupdated\"\t\t\"1765700000\"\n\t\t\t}\n\t\t}\n\t}\n}");
    return 0;
}

} // namespace

int main(int argc, char** argv)
{
    g_home = fs::canonical("/proc/self/exe").parent_path().parent_path();
    fs::create_directories(g_home / "logs");
    g_console.open(g_home / "logs" / "console_log.txt", std::ios::app);
    load_settings();

    std::vector<std::string> args(argv + 1, argv + argc);
    // A SteamCMD that is stuck says nothing and stays until something kills it.
    if (on("silent"))
        for (;;)
            std::this_thread::sleep_for(std::chrono::hours { 1 });

    auto self_updated = g_home / ".fake-self-updated";
    if (on("self_update_once") && !fs::exists(self_updated)) {
        banner();
        say("[----] Downloading update (0 of 39,342 KB)...");
        say("[100%] Download Complete.");
        say("[----] Applying update...");
        say("[----] Update complete, launching Steamcmd...");
        std::ofstream(self_updated) << "1\n";
        return 7;
    }

    banner();
    fs::path install_dir;
    int status = 0;
    for (std::size_t i = 0; i < args.size(); ++i) {
        auto const& arg = args[i];
        auto next = [&]() -> std::string { return i + 1 < args.size() ? args[++i] : std::string {}; };
        if (arg == "+force_install_dir") {
            install_dir = next();
        } else if (arg == "+login") {
            next();
            say("Logging in user 'anonymous' to Steam Public...OK");
        } else if (arg == "+app_update") {
            auto appid = next();
            bool validate = i + 1 < args.size() && args[i + 1] == "validate";
            if (validate)
                ++i;
            if (install_dir.empty()) {
                say("ERROR! Failed to install app '" + appid + "' (Missing configuration)");
                status = 8;
            } else {
                status = app_update(install_dir, appid, validate);
            }
        } else if (arg == "+app_info_update") {
            next();
        } else if (arg == "+app_info_print") {
            status = app_info_print(next());
        } else if (arg == "+quit") {
            say("Unloading Steam API...OK");
        }
        if (status != 0)
            break;
    }
    return status;
}
