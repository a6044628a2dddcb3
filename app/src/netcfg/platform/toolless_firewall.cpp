#include "toolless_firewall.h"

#include <array>
#include <filesystem>
#include <unistd.h>

namespace hostwarden::netcfg {

namespace toolless_detail {

// Installed: an executable file at the tool's path.
constexpr std::array firewall_tools { "/usr/sbin/nft", "/usr/sbin/iptables", "/usr/sbin/iptables-nft", "/usr/sbin/iptables-legacy", "/usr/sbin/ufw",
                                      "/usr/bin/firewall-cmd" };

constexpr char const* no_tool = "no firewall tool is installed (none of nft, iptables, ufw or firewall-cmd), so this host's firewall can be neither "
                                "read nor changed";

class ToollessFirewall final : public FirewallComponent {
public:
    std::string unavailable() const override { return no_tool; }

    std::expected<bool, std::string> rule_exists(std::string const&) override { return false; }
    std::expected<void, std::string> remove_rule(std::string const&) override { return {}; }
    std::expected<void, std::string> add_rule(FirewallRule const&) override { return std::unexpected(std::string { no_tool }); }
    std::expected<void, std::string> remove_openings(std::string const&) override { return {}; }
    std::expected<PortVerdict, std::string> inbound(std::uint16_t) override { return std::unexpected(std::string { no_tool }); }
    std::string add_remedy(std::span<FirewallRule const>) const override { return {}; }
    std::string remove_remedy(std::span<std::string const>) const override { return {}; }
    std::string open_remedy(std::string const&, std::span<FirewallRule const>) const override { return {}; }
};

} // namespace toolless_detail

bool no_firewall_tool_installed()
{
    using namespace toolless_detail;
    for (auto const* tool : firewall_tools) {
        std::error_code ignored;
        if (std::filesystem::is_regular_file(tool, ignored) && ::access(tool, X_OK) == 0)
            return false;
    }
    return true;
}

std::unique_ptr<FirewallComponent> toolless_firewall() { return std::make_unique<toolless_detail::ToollessFirewall>(); }

} // namespace hostwarden::netcfg
