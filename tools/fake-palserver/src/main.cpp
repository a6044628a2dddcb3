// A stand-in for the Palworld dedicated server: the same launch options, settings file, ports, REST admin API
// and save files, with faults chosen in fake-palserver.ini beside the executable. See ../README.md.

#include <csignal>
#include <cstdlib>
#include <cstring>
#include <fstream>
#include <pthread.h>
#include <sstream>
#include <sys/resource.h>
#include <thread>
#include <unistd.h>
#include <vector>
#include "server.h"

namespace fs = std::filesystem;
using namespace fake_palserver;
using namespace std::chrono_literals;

namespace {

fs::path executable_path(char const* argv0)
{
    std::error_code ec;
    if (argv0 && std::strchr(argv0, '/')) {
        auto path = fs::absolute(argv0, ec);
        if (!ec)
            return path.lexically_normal();
    }
    return fs::read_symlink("/proc/self/exe", ec);
}

// The install root holds Pal/: the executable sits at Pal/Binaries/Linux/<name> or at the root (PalServer.sh).
fs::path install_root(fs::path const& exe)
{
    if (char const* root = std::getenv("FAKE_PALSERVER_ROOT"))
        return root;
    auto dir = exe.parent_path();
    if (dir.filename() == "Linux" && dir.parent_path().filename() == "Binaries" && dir.parent_path().parent_path().filename() == "Pal")
        return dir.parent_path().parent_path().parent_path();
    return dir;
}

std::string read_text(fs::path const& path)
{
    std::ifstream in { path, std::ios::binary };
    std::ostringstream text;
    text << in.rdbuf();
    return text.str();
}

// Whether the memory grown so far stays below the cap the test's file names; without one, always.
bool below_growth_cap(Faults const& faults, std::size_t grown_mib)
{
    if (!faults.grow_memory_cap_file)
        return true;
    std::ifstream in { *faults.grow_memory_cap_file };
    std::size_t cap = 0;
    if (!(in >> cap))
        return true;
    return grown_mib < cap;
}

[[noreturn]] void end_process(int status)
{
    std::fflush(stdout);
    std::_Exit(status);
}

[[noreturn]] void crash(Log& log, int exit_code)
{
    log.line("ERROR", "Fatal error: unhandled exception (simulated crash)");
    std::fflush(stdout);
    if (exit_code != 0)
        std::_Exit(exit_code);
    rlimit none {};
    ::setrlimit(RLIMIT_CORE, &none); // No core file in the test's folders.
    std::signal(SIGSEGV, SIG_DFL);
    std::raise(SIGSEGV);
    std::_Exit(139);
}

} // namespace

int main(int argc, char** argv)
{
    // Signals are taken by one thread with sigwait, so the REST threads never see them.
    sigset_t signals;
    sigemptyset(&signals);
    sigaddset(&signals, SIGTERM);
    sigaddset(&signals, SIGINT);
    sigaddset(&signals, SIGHUP);
    pthread_sigmask(SIG_BLOCK, &signals, nullptr);
    std::signal(SIGPIPE, SIG_IGN);

    auto launch = parse_launch_options(argc, argv);
    Log log { launch.json_log };
    auto exe = executable_path(argc > 0 ? argv[0] : nullptr);
    auto root = install_root(exe);
    fs::path faults_file = std::getenv("FAKE_PALSERVER_CONFIG") ? fs::path(std::getenv("FAKE_PALSERVER_CONFIG"))
                                                                : exe.parent_path() / "fake-palserver.ini";
    auto faults = load_faults(faults_file);

    log.line("LOG", "Palworld dedicated server (fake) " + faults.version + " starting, pid " + std::to_string(::getpid()));
    log.line("LOG", "Install folder: " + root.string());
    for (auto const& problem : faults.problems)
        log.line("WARNING", "fake-palserver.ini: ignored setting " + problem);
    for (auto const& option : launch.unknown)
        log.line("LOG", "Launch option not used by this build: " + option);

    auto settings_file = root / "Pal" / "Saved" / "Config" / "LinuxServer" / "PalWorldSettings.ini";
    ServerSettings settings;
    if (fs::exists(settings_file)) {
        settings = parse_option_settings(read_text(settings_file));
        if (!settings.found)
            log.line("WARNING", "PalWorldSettings.ini has no OptionSettings line; using the defaults.");
    } else {
        log.line("LOG", "PalWorldSettings.ini not found; using the defaults.");
    }

    Server server { root, launch, settings, faults, log };
    std::thread([&server, signals] {
        for (;;) {
            int number = 0;
            if (sigwait(&signals, &number) != 0)
                continue;
            if (server.faults().ignore_sigterm) {
                server.log().line("LOG", std::string("Ignoring signal ") + strsignal(number));
                continue;
            }
            server.log().line("LOG", std::string("Shutting down on signal ") + strsignal(number));
            server.request_exit(0, 0ms, false);
        }
    }).detach();

    // A slow boot lasts until the test lets it end (and a signal still ends the server meanwhile).
    if (faults.boot_wait_file) {
        log.line("LOG", "Loading world data...");
        std::error_code ec;
        while (!fs::exists(*faults.boot_wait_file, ec)) {
            if (auto status = server.wait_for_exit(20ms)) {
                log.line("LOG", "Server shut down.");
                end_process(*status);
            }
        }
    }
    auto game_ports = bind_game_ports(server);
    if (!game_ports)
        end_process(1);
    log.line("LOG", "Game port " + std::to_string(game_ports->game) + ", query port " + std::to_string(game_ports->query)
            + (launch.public_lobby ? ", community server" : ""));
    std::uint16_t rest_port = 0;
    if (settings.rest_enabled) {
        auto bound = start_rest_server(server);
        if (!bound)
            end_process(1);
        rest_port = *bound;
    }
    // Every port is bound and the REST port listens: report them, so a test never has to guess a free port.
    auto const listening = "listening rest=" + std::to_string(rest_port) + " game=" + std::to_string(game_ports->game)
        + " query=" + std::to_string(game_ports->query);
    log.raw(listening);
    if (launch.ports_file && !write_file_atomically(*launch.ports_file, listening + "\n")) {
        log.line("ERROR", "Failed to write the ports file " + launch.ports_file->string());
        end_process(1);
    }
    log.line("LOG", "Running Palworld dedicated server on :" + std::to_string(game_ports->game));
    log.line("LOG", "World " + server.world_guid() + ", server name \"" + settings.server_name + "\", up to "
            + std::to_string(server.max_players()) + " players");

    std::vector<std::unique_ptr<char[]>> ballast;
    auto next_growth = std::chrono::steady_clock::now() + 1s;
    for (;;) {
        if (auto status = server.wait_for_exit(50ms)) {
            log.line("LOG", "Server shut down.");
            end_process(*status);
        }
        if (server.crash_due())
            crash(log, faults.crash_exit_code);
        auto now = std::chrono::steady_clock::now();
        if (faults.grow_memory_mb_per_sec > 0 && now >= next_growth && below_growth_cap(faults, ballast.size() * faults.grow_memory_mb_per_sec)) {
            std::size_t bytes = std::size_t(faults.grow_memory_mb_per_sec) << 20;
            auto block = std::make_unique<char[]>(bytes);
            std::memset(block.get(), 0x5a, bytes); // Touch every page so that it counts as resident.
            ballast.push_back(std::move(block));
            log.line("LOG", "Memory grown by " + std::to_string(faults.grow_memory_mb_per_sec) + " MiB to "
                    + std::to_string(ballast.size() * faults.grow_memory_mb_per_sec) + " MiB");
            next_growth = now + 1s;
        }
    }
}
