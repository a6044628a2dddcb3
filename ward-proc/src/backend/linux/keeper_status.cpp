#include "backend/linux/proc_fs.h"

#include <charconv>
#include <string>
#include <unistd.h>
#include <ward/proc/keeper.h>

namespace ward::proc {

namespace {

// One "<key> <decimal>\n" line at `at`; advances past it.
std::optional<std::uint64_t> read_line(std::string_view text, std::size_t& at, std::string_view key)
{
    auto rest = text.substr(at);
    if (!rest.starts_with(key) || rest.size() <= key.size() || rest[key.size()] != ' ')
        return std::nullopt;
    auto digits = rest.substr(key.size() + 1);
    std::uint64_t value = 0;
    auto [end, error] = std::from_chars(digits.data(), digits.data() + digits.size(), value);
    if (error != std::errc {} || end == digits.data() || end == digits.data() + digits.size() || *end != '\n')
        return std::nullopt;
    at += key.size() + 1 + static_cast<std::size_t>(end - digits.data()) + 1;
    return value;
}

} // namespace

std::optional<ExitStatus> read_kept_exit(std::filesystem::path const& status_file, pid_t pid, std::uint64_t start_tick)
{
    auto text = os::read_small_file(status_file);
    if (!text)
        return std::nullopt;
    std::size_t at = 0;
    auto recorded_pid = read_line(*text, at, "pid");
    auto recorded_start = recorded_pid ? read_line(*text, at, "start") : std::nullopt;
    if (!recorded_start || *recorded_pid != static_cast<std::uint64_t>(pid) || *recorded_start != start_tick)
        return std::nullopt;
    auto const before = at;
    if (auto code = read_line(*text, at, "exited"); code && *code <= 255 && at == text->size())
        return ExitStatus { static_cast<int>(*code), 0 };
    at = before;
    if (auto signal = read_line(*text, at, "signaled"); signal && *signal > 0 && *signal < 128 && at == text->size())
        return ExitStatus { std::nullopt, static_cast<int>(*signal) };
    return std::nullopt;
}

std::optional<std::filesystem::path> keeper_beside(std::filesystem::path const& program)
{
    if (program.empty())
        return std::nullopt;
    auto keeper = program.parent_path() / keeper_program_name;
    if (::access(keeper.c_str(), X_OK) != 0)
        return std::nullopt;
    return keeper;
}

bool runs_keeper(pid_t pid)
{
    if (auto exe = os::read_exe(pid))
        return exe->filename() == keeper_program_name;
    // NB: a self-update swaps the program folder, and a keeper started from the old one then has a deleted image;
    // its command name (the kernel keeps 15 bytes of it) still says what it runs.
    auto stat = os::read_proc_stat(pid);
    return stat && stat->comm == keeper_program_name.substr(0, 15);
}

} // namespace ward::proc
