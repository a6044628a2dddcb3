#include <hostwarden/reporter/host_names.h>
#include <unistd.h>
#include <ward/rt/utf8.h>

namespace hostwarden::reporter {

namespace {

// NB: the NetBIOS name of a machine is at most 15 characters.
constexpr std::size_t netbios_length = 15;

} // namespace

std::optional<std::string> computer_name_from(std::string_view host_name, ComputerNameKind kind)
{
    auto text = ward::rt::utf8::lossy(host_name);
    std::string name { ward::rt::utf8::trim_white_space(text) };
    name = name.substr(0, name.find('.'));
    if (kind == ComputerNameKind::NetBios) {
        for (auto& c : name)
            if (c >= 'a' && c <= 'z')
                c = static_cast<char>(c - 'a' + 'A');
        if (name.size() > netbios_length) {
            // Cut on a character boundary.
            std::size_t cut = ward::rt::utf8::valid_prefix_length(std::string_view { name }.substr(0, netbios_length));
            name.resize(cut);
        }
        name = std::string { ward::rt::utf8::trim_white_space(name) };
    }
    if (name.empty())
        return std::nullopt;
    return name;
}

std::optional<std::string> get_computer_name(ComputerNameKind kind)
{
    // NB: 256 bytes holds any host name (HOST_NAME_MAX is 64 on Linux); a longer one is cut, not refused.
    char buffer[257] {};
    if (::gethostname(buffer, 256) != 0)
        return std::nullopt;
    return computer_name_from(std::string_view { buffer }, kind);
}

std::vector<std::string> host_names_to_redact()
{
    std::vector<std::string> names;
    for (auto kind : { ComputerNameKind::NetBios, ComputerNameKind::DnsHostname })
        if (auto name = get_computer_name(kind))
            names.push_back(std::move(*name));
    return names;
}

} // namespace hostwarden::reporter
