#include <string>
#include <ward/core/backup/member_names.h>
#include <ward/core/paths/pinned_tree.h>

namespace ward::core::backup {

bool is_reserved_device_name(std::string_view component)
{
    std::string stem(component.substr(0, component.find('.')));
    for (char& c : stem)
        if (c >= 'a' && c <= 'z')
            c = static_cast<char>(c - 'a' + 'A');
    for (std::string_view reserved : { "CON", "PRN", "AUX", "NUL", "CONIN$", "CONOUT$" })
        if (stem == reserved)
            return true;
    if (stem.size() < 4 || !(stem.starts_with("COM") || stem.starts_with("LPT")))
        return false;
    std::string_view rest = std::string_view(stem).substr(3);
    if (rest.size() == 1)
        return rest[0] >= '1' && rest[0] <= '9';
    return rest == "\u00b9" || rest == "\u00b2" || rest == "\u00b3";
}

bool is_short_name_alias(std::string_view component)
{
    for (char c : component)
        if (static_cast<unsigned char>(c) >= 0x80 || c == ' ')
            return false;
    auto dot = component.find('.');
    std::string_view base = component.substr(0, dot);
    if (base.empty() || base.size() > 8)
        return false;
    if (dot != std::string_view::npos) {
        std::string_view extension = component.substr(dot + 1);
        if (extension.empty() || extension.size() > 3 || extension.find('.') != std::string_view::npos)
            return false;
    }
    auto tilde = base.find('~');
    if (tilde == std::string_view::npos || tilde == 0)
        return false;
    std::string_view digits = base.substr(tilde + 1);
    return !digits.empty() && digits.find_first_not_of("0123456789") == std::string_view::npos;
}

std::optional<std::string_view> archive_member_name_refusal(std::string_view name)
{
    if (name.empty())
        return "its name is empty";
    if (name.find('\\') != std::string_view::npos)
        return "it contains a backslash, which Windows reads as a directory separator; it escapes the archive root";
    if (name.front() == '/')
        return "it is an absolute path, which escapes the archive root";
    if (paths::has_unarchivable_control_byte(name))
        return "it holds a control character (U+0000 to U+001F other than tab, line feed and carriage return), which a ZIP member name cannot carry";
    std::size_t start = 0;
    while (true) {
        auto slash = name.find('/', start);
        std::string_view component = name.substr(start, slash == std::string_view::npos ? std::string_view::npos : slash - start);
        if (component == ".")
            return "it has a `.` component";
        if (component == "..")
            return "it has a `..` component, which escapes the archive root";
        if (component.empty())
            return "it has an empty path component";
        if (component.find(':') != std::string_view::npos)
            return "it has a `:` in a component — a drive prefix or an alternate data stream; it escapes the archive root";
        if (component.back() == '.' || component.back() == ' ')
            return "a component ends in a dot or a space, which Windows strips silently, so it names a different file than it reads as";
        if (is_reserved_device_name(component))
            return "a component is a reserved Windows device name; it cannot name an ordinary restore file";
        if (is_short_name_alias(component))
            return "a component is spelled as a Windows 8.3 short-name alias (`NAME~1.EXT`), which addresses the same file as the long name it aliases wherever 8.3 aliasing is enabled; nothing this engine archives is named that way";
        if (slash == std::string_view::npos)
            return std::nullopt;
        start = slash + 1;
    }
}

} // namespace ward::core::backup
