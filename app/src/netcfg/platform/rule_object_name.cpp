#include "rule_object_name.h"

namespace hostwarden::netcfg {

std::optional<std::string> rule_object_name(std::string_view rule_name, std::string_view also_allowed)
{
    std::string name;
    for (char c : rule_name) {
        if (c == ' ')
            name += '-';
        else if (c >= 'A' && c <= 'Z')
            name += static_cast<char>(c - 'A' + 'a');
        else if ((c >= 'a' && c <= 'z') || (c >= '0' && c <= '9') || c == '-' || also_allowed.find(c) != std::string_view::npos)
            name += c;
        else
            return std::nullopt;
    }
    return name;
}

} // namespace hostwarden::netcfg
