#include <algorithm>
#include <atomic>
#include <hostwarden/reporter/crash_report.h>
#include <hostwarden/reporter/reporter.h>
#include <sys/utsname.h>
#include <thread>
#include <ward/rt/atomic_file.h>
#include <ward/rt/text.h>
#include <ward/rt/utf8.h>
#include <ward/core/profile/instance_files.h>

namespace hostwarden::reporter {

namespace {

std::atomic<bool> enabled_switch { false };
// Set once and never freed, so a reader on a dying thread can use it without a lock.
std::atomic<std::string const*> os_version_cell { nullptr };

// The value of one `KEY=value` line of os-release, its quotes removed.
std::string_view os_release_value(std::string_view text, std::string_view key)
{
    while (!text.empty()) {
        auto const end = std::min(text.find('\n'), text.size());
        auto line = ward::rt::trim_ascii_space(text.substr(0, end));
        text.remove_prefix(std::min(end + 1, text.size()));
        if (!line.starts_with(key) || line.size() <= key.size() || line[key.size()] != '=')
            continue;
        auto value = line.substr(key.size() + 1);
        if (value.size() >= 2 && (value.front() == '"' || value.front() == '\'') && value.back() == value.front())
            value = value.substr(1, value.size() - 2);
        return ward::rt::trim_ascii_space(value);
    }
    return {};
}

} // namespace

void set_crash_reports_enabled(bool enabled)
{
    enabled_switch.store(enabled);
}

bool crash_reports_enabled()
{
    return enabled_switch.load();
}

void store_os_version(std::string_view version)
{
    auto const* text = new std::string { cut_to_boundary(ward::rt::utf8::lossy(version), os_version_limit) };
    std::string const* empty = nullptr;
    if (!os_version_cell.compare_exchange_strong(empty, text))
        delete text;
}

std::string_view os_version_or_unknown()
{
    auto const* text = os_version_cell.load();
    return text ? std::string_view { *text } : std::string_view { "unknown" };
}

std::string os_version_from(std::string_view os_release, std::string_view kernel_release)
{
    std::string out;
    for (auto part : { os_release_value(os_release, "ID"), os_release_value(os_release, "VERSION_ID"), ward::rt::trim_ascii_space(kernel_release) }) {
        if (part.empty())
            continue;
        if (!out.empty())
            out.push_back(' ');
        out.append(part);
    }
    if (out.empty())
        return "unknown";
    return std::string { cut_to_boundary(ward::rt::utf8::lossy(out), os_version_limit) };
}

std::string query_os_version()
{
    std::string os_release;
    if (auto read = ward::rt::read_file("/etc/os-release"))
        os_release = std::move(*read);
    struct utsname names {};
    std::string_view release;
    if (::uname(&names) == 0)
        release = names.release;
    return os_version_from(os_release, release);
}

void start_os_version_probe()
{
    std::thread { [] { store_os_version(query_os_version()); } }.detach();
}

std::optional<ward::core::Uuid> obtain_install_id(std::filesystem::path const& reporter_dir)
{
    auto const path = reporter_dir / "install_id";
    if (auto read = ward::rt::read_file(path)) {
        auto const text = ward::rt::utf8::trim_white_space(*read);
        if (auto id = ward::core::Uuid::parse(text); id && text.size() == 36)
            return id;
    }
    auto const id = ward::core::Uuid::mint_v4();
    if (!ward::core::create_private_directories(reporter_dir))
        return std::nullopt;
    if (!ward::rt::write_file_atomically(path, id.text()))
        return std::nullopt;
    return id;
}

std::filesystem::path reporter_folder(std::filesystem::path const& data_root)
{
    return data_root / "reporter";
}

std::filesystem::path reporter_log_path(std::filesystem::path const& data_root)
{
    return data_root / "logs" / "hostwarden.log";
}

} // namespace hostwarden::reporter
