// A small program the process-control tests start: it prints, forks, escapes its group, ignores SIGTERM or exits
// with a chosen code, as its arguments say. Commands run in order:
//   print <n> <text>     print n numbered lines "<text> <i>" to stdout
//   paced <n> <rate> <text>  print n numbered lines at about `rate` lines per second
//   flood <ms> <text>    print numbered lines as fast as it can, 64 KiB a write, for about ms milliseconds
//   err <text>           print one line to stderr
//   spawn-sleeper        fork a child that sleeps; print "child <pid>"
//   escape-sleeper       fork a child that starts its own session and sleeps; print "escaped <pid>"
//   ignore-term          ignore SIGTERM from now on
//   mark <file>          write "<pid> <start tick>" to the file
//   sleep <ms>           sleep
//   exit <code>          exit with the code
//   hang                 sleep until killed
#include <chrono>
#include <csignal>
#include <cstdio>
#include <cstdlib>
#include <cstring>
#include <fstream>
#include <sstream>
#include <string>
#include <thread>
#include <unistd.h>

namespace {

[[noreturn]] void sleep_forever()
{
    for (;;)
        ::pause();
}

std::string start_tick_text()
{
    std::ifstream stat { "/proc/self/stat" };
    std::string text((std::istreambuf_iterator<char>(stat)), std::istreambuf_iterator<char>());
    auto close = text.rfind(')');
    std::istringstream fields { text.substr(close + 2) };
    std::string field;
    for (int i = 3; i <= 22; ++i)
        fields >> field;
    return field;
}

volatile std::sig_atomic_t term_exit_code = 0;

} // namespace

int main(int argc, char** argv)
{
    std::setvbuf(stdout, nullptr, _IOLBF, 0);
    for (int i = 1; i < argc; ++i) {
        std::string command = argv[i];
        auto next = [&]() -> char const* { return i + 1 < argc ? argv[++i] : ""; };
        if (command == "print") {
            int n = std::atoi(next());
            std::string text = next();
            for (int k = 0; k < n; ++k)
                std::printf("%s %d\n", text.c_str(), k);
        } else if (command == "print-blocks") {
            // As a server with buffered output prints: many lines to a 64 KiB write.
            int n = std::atoi(next());
            std::string text = next();
            std::setvbuf(stdout, nullptr, _IOFBF, 1 << 16);
            for (int k = 0; k < n; ++k)
                std::printf("%s %d\n", text.c_str(), k);
            std::fflush(stdout);
        } else if (command == "flood") {
            auto const end = std::chrono::steady_clock::now() + std::chrono::milliseconds(std::atol(next()));
            std::string text = next();
            std::setvbuf(stdout, nullptr, _IOFBF, 1 << 16);
            for (long k = 0;; ++k) {
                std::printf("%s %ld\n", text.c_str(), k);
                if (k % 4096 == 0 && std::chrono::steady_clock::now() >= end)
                    break;
            }
            std::fflush(stdout);
        } else if (command == "paced") {
            long n = std::atol(next());
            long rate = std::atol(next());
            std::string text = next();
            std::setvbuf(stdout, nullptr, _IOFBF, 1 << 16);
            auto start = std::chrono::steady_clock::now();
            for (long k = 0; k < n; ++k) {
                std::printf("%s %ld\n", text.c_str(), k);
                if (k % 100 == 99) {
                    std::fflush(stdout);
                    std::this_thread::sleep_until(start + std::chrono::microseconds((k + 1) * 1'000'000 / rate));
                }
            }
            std::fflush(stdout);
        } else if (command == "err") {
            std::fprintf(stderr, "%s\n", next());
        } else if (command == "spawn-sleeper" || command == "escape-sleeper") {
            bool escape = command == "escape-sleeper";
            pid_t pid = ::fork();
            if (pid == 0) {
                if (escape)
                    ::setsid();
                sleep_forever();
            }
            std::printf("%s %d\n", escape ? "escaped" : "child", pid);
        } else if (command == "term-exits") {
            // As a server told to shut down from inside the game: SIGTERM ends it with the given code.
            term_exit_code = std::atoi(next());
            std::signal(SIGTERM, [](int) { ::_exit(term_exit_code); });
        } else if (command == "ignore-term") {
            std::signal(SIGTERM, SIG_IGN);
        } else if (command == "mark") {
            std::ofstream out { next() };
            out << ::getpid() << ' ' << start_tick_text() << '\n';
        } else if (command == "sleep") {
            std::this_thread::sleep_for(std::chrono::milliseconds(std::atoi(next())));
        } else if (command == "exit") {
            std::fflush(stdout);
            return std::atoi(next());
        } else if (command == "hang") {
            std::fflush(stdout);
            sleep_forever();
        } else {
            std::fprintf(stderr, "unknown command %s\n", command.c_str());
            return 64;
        }
    }
    return 0;
}
