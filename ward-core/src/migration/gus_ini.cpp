#include <ward/core/migration/gus_ini.h>

#include <atomic>
#include <cerrno>
#include <cstdio>
#include <fcntl.h>
#include <fmt/format.h>
#include <unistd.h>
#include <vector>
#include <ward/core/save/layout.h>
#include <ward/core/save/quote.h>
#include <ward/rt/text.h>
#include <ward/rt/unique_fd.h>
#include <ward/rt/utf8.h>

namespace ward::core::migration {

namespace fs = std::filesystem;

namespace {

constexpr std::string_view key_prefix = "DedicatedServerName=";
constexpr std::string_view bom = "\xEF\xBB\xBF";

std::atomic<std::uint64_t> temporary_counter { 0 };

struct Line {
    std::string content;
    std::string ending;
};

std::vector<Line> split_lines(std::string_view text)
{
    std::vector<Line> lines;
    std::size_t start = 0;
    while (start < text.size()) {
        auto feed = text.find('\n', start);
        if (feed == std::string_view::npos) {
            lines.push_back({ std::string { text.substr(start) }, {} });
            break;
        }
        bool carriage = feed > start && text[feed - 1] == '\r';
        auto end = carriage ? feed - 1 : feed;
        lines.push_back({ std::string { text.substr(start, end - start) }, carriage ? "\r\n" : "\n" });
        start = feed + 1;
    }
    return lines;
}

std::string_view trim_leading(std::string_view text)
{
    while (!text.empty() && (text.front() == ' ' || text.front() == '\t' || text.front() == '\r' || text.front() == '\f' || text.front() == '\v'))
        text.remove_prefix(1);
    return text;
}

std::string refusal(fs::path const& path, std::string_view description)
{
    return fmt::format("{} is {}, not UTF-8. Unreal rewrites this file as UTF-16 as soon as any value in it holds a non-ASCII character, and "
                       "editing it as text would corrupt it. Nothing has been changed. Re-save the file as UTF-8 (a text editor: save it as "
                       "UTF-8), or clear the non-ASCII value that made Unreal switch, then run the migration again.",
                       shown_path(path), description);
}

CoreError errno_error(std::string_view what, fs::path const& path)
{
    int const saved = errno;
    return CoreError::io(fmt::format("could not {} {}: {}", what, shown_path(path), std::generic_category().message(saved)), saved);
}

} // namespace

fs::path game_user_settings_path(fs::path const& install_dir) { return save::server_config_dir(install_dir) / "GameUserSettings.ini"; }

CoreErrorOr<std::string> set_dedicated_server_name(std::string_view content, std::string_view guid, fs::path const& path)
{
    if (content.size() >= 2 && content[0] == '\xFE' && content[1] == '\xFF')
        return fail(CoreError::invalid_spec(refusal(path, "UTF-16BE (it starts with the byte-order mark FE FF)")));
    if (content.size() >= 2 && content[0] == '\xFF' && content[1] == '\xFE')
        return fail(CoreError::invalid_spec(refusal(path, "UTF-16LE (it starts with the byte-order mark FF FE)")));
    if (content.find('\0') != std::string_view::npos)
        return fail(CoreError::invalid_spec(refusal(path, "UTF-16 with no byte-order mark (it contains NUL bytes, which a text ini never does)")));
    if (auto valid = rt::utf8::valid_prefix_length(content); valid != content.size())
        return fail(CoreError::invalid_spec(fmt::format("{}: not valid UTF-8 at byte offset {}", shown_path(path), valid)));

    bool const has_bom = content.starts_with(bom);
    if (has_bom)
        content.remove_prefix(bom.size());
    auto lines = split_lines(content);
    std::string const key_line = fmt::format("{}{}", key_prefix, guid);

    bool in_section = false;
    bool replaced = false;
    std::optional<std::size_t> first_header;
    for (std::size_t i = 0; i < lines.size(); ++i) {
        auto trimmed = rt::trim_ascii_space(lines[i].content);
        if (trimmed.starts_with('[') && trimmed.ends_with(']')) {
            in_section = rt::equals_ignoring_ascii_case(trimmed, local_settings_section);
            if (in_section && !first_header)
                first_header = i;
            continue;
        }
        if (in_section && rt::starts_with_ignoring_ascii_case(trim_leading(lines[i].content), key_prefix)) {
            lines[i].content = key_line;
            replaced = true;
        }
    }
    if (!replaced) {
        if (first_header) {
            auto& header = lines[*first_header];
            if (header.ending.empty())
                header.ending = "\r\n";
            lines.insert(lines.begin() + static_cast<std::ptrdiff_t>(*first_header) + 1, Line { key_line, header.ending });
        } else {
            if (!lines.empty() && !lines.back().content.empty() && lines.back().ending.empty())
                lines.back().ending = "\r\n";
            lines.push_back({ std::string { local_settings_section }, "\r\n" });
            lines.push_back({ key_line, "\r\n" });
        }
    }
    std::string out { has_bom ? bom : std::string_view {} };
    for (auto const& line : lines)
        out += line.content + line.ending;
    return out;
}

CoreErrorOr<PreparedGameUserSettings> prepare_game_user_settings(fs::path const& path, std::string_view guid)
{
    PreparedGameUserSettings prepared { path, {}, false };
    std::string old;
    rt::UniqueFd fd { ::open(path.c_str(), O_RDONLY | O_CLOEXEC) };
    if (!fd) {
        if (errno != ENOENT)
            return fail(errno_error("read", path));
        prepared.created = true;
    } else {
        char buffer[8192];
        while (true) {
            auto got = ::read(fd.get(), buffer, sizeof buffer);
            if (got < 0) {
                if (errno == EINTR)
                    continue;
                return fail(errno_error("read", path));
            }
            if (got == 0)
                break;
            old.append(buffer, static_cast<std::size_t>(got));
        }
    }
    auto content = set_dedicated_server_name(old, guid, path);
    if (!content)
        return fail(std::move(content).error());
    prepared.content = std::move(*content);
    return prepared;
}

CoreErrorOr<bool> write_game_user_settings(PreparedGameUserSettings const& prepared, ReplaceFile const& replace)
{
    auto const folder = prepared.path.parent_path();
    std::error_code ec;
    fs::create_directories(folder, ec);
    if (ec)
        return fail(CoreError::io(fmt::format("could not create {}: {}", shown_path(folder), ec.message()), ec.value()));
    auto const temporary = fs::path { fmt::format("{}.tmp.{}.{}", prepared.path.string(), ::getpid(), temporary_counter.fetch_add(1)) };
    auto written = [&]() -> CoreErrorOr<void> {
        rt::UniqueFd fd { ::open(temporary.c_str(), O_WRONLY | O_CREAT | O_TRUNC | O_CLOEXEC | O_NOFOLLOW, 0644) };
        if (!fd)
            return fail(errno_error("create", temporary));
        std::string_view rest = prepared.content;
        while (!rest.empty()) {
            auto put = ::write(fd.get(), rest.data(), rest.size());
            if (put < 0) {
                if (errno == EINTR)
                    continue;
                return fail(errno_error("write", temporary));
            }
            rest.remove_prefix(static_cast<std::size_t>(put));
        }
        if (::fsync(fd.get()) != 0)
            return fail(errno_error("flush", temporary));
        if (::close(fd.release()) != 0)
            return fail(errno_error("close", temporary));
        auto renamed = replace ? replace(temporary, prepared.path)
                               : (std::rename(temporary.c_str(), prepared.path.c_str()) == 0 ? std::error_code {} : std::error_code(errno, std::generic_category()));
        if (renamed)
            return fail(CoreError::io(fmt::format("could not replace {}: {}", shown_path(prepared.path), renamed.message()), renamed.value()));
        return {};
    }();
    if (!written) {
        std::error_code ignored;
        fs::remove(temporary, ignored);
        return fail(std::move(written).error());
    }
    if (rt::UniqueFd dir { ::open(folder.c_str(), O_RDONLY | O_DIRECTORY | O_CLOEXEC) })
        (void)::fsync(dir.get()); // NB: the new file is in place; a folder that cannot be flushed changes nothing.
    return prepared.created;
}

} // namespace ward::core::migration
