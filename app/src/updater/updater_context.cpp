/*
 * Gathers what the updater needs to know about the running process and its surroundings into one
 * InstallPolicy. The folder and the arguments come from /proc/self. Ending the process and
 * swapping folders are stored as callables, so code that holds the policy can run them without
 * naming these functions.
 */
#include <cerrno>
#include <fcntl.h>
#include <hostwarden/updater/updater_context.h>
#include <stdio.h>
#include <unistd.h>
#include <ward/rt/atomic_file.h>
#include <ward/rt/log.h>

namespace hostwarden::updater {

std::string built_in_publisher_pins()
{
    // NB: a build setting (HOSTWARDEN_PUBLISHER_KEY_PINS in CMake); empty in development builds.
    return HOSTWARDEN_PUBLISHER_KEY_PINS;
}

std::optional<std::filesystem::path> running_program_folder()
{
    std::error_code error;
    auto program = std::filesystem::read_symlink("/proc/self/exe", error);
    if (error || !program.has_parent_path())
        return std::nullopt;
    return program.parent_path();
}

std::vector<std::string> own_arguments()
{
    std::vector<std::string> arguments;
    auto text = ward::rt::read_file("/proc/self/cmdline");
    if (!text)
        return arguments;
    std::string_view rest = *text;
    bool first = true;
    while (!rest.empty()) {
        auto end = rest.find('\0');
        auto argument = rest.substr(0, end);
        // The entries are separated by NUL and the first is the program name. The bytes
        // "app\0--x\0\0" give "--x" and an empty argument, because empty entries are kept.
        if (!first)
            arguments.emplace_back(argument);
        first = false;
        rest = end == std::string_view::npos ? std::string_view {} : rest.substr(end + 1);
    }
    return arguments;
}

int exchange_folders(std::filesystem::path const& a, std::filesystem::path const& b)
{
    // RENAME_EXCHANGE swaps both names in one atomic step and needs both paths to exist. The
    // result is 0 or the errno value.
    return ::renameat2(AT_FDCWD, a.c_str(), AT_FDCWD, b.c_str(), RENAME_EXCHANGE) == 0 ? 0 : errno;
}

InstallPolicy application_install_policy(std::vector<std::string> arguments)
{
    InstallPolicy policy;
    // An empty path stands for a program folder that could not be found.
    policy.program_folder = running_program_folder().value_or(std::filesystem::path {});
    std::error_code error;
    policy.temp_folder = std::filesystem::temp_directory_path(error);
    if (error)
        policy.temp_folder = "/tmp";
    policy.publisher_pins = built_in_publisher_pins();
    policy.arguments = std::move(arguments);
    policy.exit_process = [] {
        // _exit skips destructors and exit handlers, so the log has to be flushed by hand first.
        ward::rt::log::flush();
        ::_exit(0);
    };
    policy.exchange = exchange_folders;
    return policy;
}

} // namespace hostwarden::updater
