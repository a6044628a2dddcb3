#include <ward/proc/rest_listener_proof.h>

#include <fmt/format.h>
#include <unistd.h>

namespace ward::proc {

core::RestListenerVerdict AccountListenerProof::prove(std::uint16_t port)
{
    using Verdict = core::RestListenerVerdict;
    auto const own_uid = static_cast<std::uint32_t>(::geteuid());
    bool listened = false;
    for (auto table : { SocketTable::Tcp, SocketTable::Tcp6 }) {
        auto parsed = read_socket_table(table);
        if (!parsed)
            return { Verdict::Kind::Unprovable,
                fmt::format("the listener on the REST port {} could not be proven to be this account's ({}); the admin password was not sent", port,
                    parsed.error().message) };
        // A line that did not read may be another account's listener on the port.
        if (parsed->unreadable_lines > 0)
            return { Verdict::Kind::Unprovable,
                fmt::format("the listener on the REST port {} could not be proven to be this account's ({} lines of the socket table did not read); "
                            "the admin password was not sent",
                    port, parsed->unreadable_lines) };
        for (auto const& entry : parsed->entries) {
            if (!entry.is_tcp_listener() || entry.local_port != port)
                continue;
            listened = true;
            if (entry.uid == own_uid || entry.uid == 0)
                continue;
            ListenerVerdict foreign { .kind = ListenerVerdict::Kind::OtherOwner, .owner_uid = entry.uid, .foreign_address = entry.local_address,
                .text = {}, .foreign_inode = entry.inode ? std::optional<std::uint64_t>(entry.inode) : std::nullopt };
            return { Verdict::Kind::Foreign, foreign_listener_text(port, find_listener_holder(foreign)) };
        }
    }
    if (!listened)
        return { Verdict::Kind::Unprovable,
            fmt::format("the listener on the REST port {} could not be proven to be this account's (nothing listens on it any more); the admin password was not sent", port) };
    return { Verdict::Kind::Proven, {} };
}

} // namespace ward::proc
