#pragma once
// The environment of a program the shell tests start: this process's own, with each `NAME=value` of `extra`
// replacing any entry of that name.

#include <string>
#include <vector>

extern char** environ;

namespace hostwarden::shell::testing {

inline std::vector<std::string> environment_with(std::vector<std::string> const& extra)
{
    std::vector<std::string> entries;
    for (char** e = environ; *e; ++e)
        entries.emplace_back(*e);
    for (auto const& entry : extra) {
        auto name = entry.substr(0, entry.find('=') + 1);
        std::erase_if(entries, [&](std::string const& existing) { return existing.starts_with(name); });
        entries.push_back(entry);
    }
    return entries;
}

} // namespace hostwarden::shell::testing
