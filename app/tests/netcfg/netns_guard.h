#pragma once
// The namespaced tests change the firewall and bind SSDP: they must never run in the machine's own network
// namespace. CTest starts them as `unshare -rn <binary>` and hands over the namespace it was started in.

#include <cstdlib>
#include <filesystem>
#include <string>
#include <system_error>

namespace hostwarden::netcfg::testing {

inline std::string namespace_of(std::filesystem::path const& link)
{
    std::error_code unreadable;
    auto const target = std::filesystem::read_symlink(link, unreadable);
    return unreadable ? std::string {} : target.string();
}

/// Why this process may not touch the network it sits in, or empty when it is in a namespace of its own.
inline std::string foreign_namespace_refusal()
{
    auto const own = namespace_of("/proc/self/ns/net");
    auto const init = namespace_of("/proc/1/ns/net");
    char const* launcher = std::getenv("HOSTWARDEN_LAUNCHER_NETNS");
    if (own.empty())
        return "the test cannot read its own network namespace";
    if (own == init)
        return "the test runs in the network namespace of process 1; start it as `unshare -rn <binary>`";
    if (launcher && own == launcher)
        return "the test runs in the network namespace of its launcher; start it as `unshare -rn <binary>`";
    if (init.empty() && !launcher)
        return "nothing tells this test's network namespace apart from the machine's; start it through CTest";
    return {};
}

} // namespace hostwarden::netcfg::testing
