#pragma once
// The machine's names, which the crash reporter replaces by "<host>" in what it writes.

#include <optional>
#include <string>
#include <string_view>
#include <vector>

namespace hostwarden::reporter {

enum class ComputerNameKind {
    /// The short, upper-case name of the machine on the local network (at most 15 characters).
    NetBios,
    /// The host name without its domain.
    DnsHostname,
};

/// The machine's name of that kind, or none when the system gives none (or only white space). Never fails.
std::optional<std::string> get_computer_name(ComputerNameKind kind);

/// The name of that kind from the system's host name as read: invalid UTF-8 replaced, Unicode white space trimmed,
/// the domain left off, and for NetBIOS upper-cased and cut to 15 bytes; none when nothing is left.
std::optional<std::string> computer_name_from(std::string_view host_name, ComputerNameKind kind);

/// The names the crash reporter removes, in its order: NetBIOS first, then the DNS host name.
std::vector<std::string> host_names_to_redact();

} // namespace hostwarden::reporter
