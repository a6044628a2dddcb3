/*
 * Decides whether a REST port's listeners belong to the account this process runs as, going by the
 * uid in the socket table and not by process. Each call reads the listeners afresh and narrows
 * them to those a loopback connection reaches; one socket of another account is enough to refuse
 * the port.
 */
#include <ward/proc/rest_listener_proof.h>

#include <fmt/format.h>
#include <unistd.h>

namespace ward::proc {

core::RestListenerVerdict AccountListenerProof::prove(std::uint16_t port)
{
    using Verdict = core::RestListenerVerdict;
    auto const own_uid = static_cast<std::uint32_t>(::geteuid());
    auto listeners = tcp_listeners_on(port);
    if (!listeners)
        return { Verdict::Kind::Unprovable,
            fmt::format("the listener on the REST port {} could not be proven to be this account's ({}); the admin password was not sent", port,
                listeners.error().message) };
    auto const reached = listeners_reached_from_loopback(*listeners);
    if (reached.empty())
        return { Verdict::Kind::Unprovable,
            fmt::format("the listener on the REST port {} could not be proven to be this account's (nothing listens on it any more); the admin password was not sent", port) };
    for (auto const& listener : reached) {
        // Root's sockets pass as well: with an own uid of 1000, listeners of uid 1000 and 0 are
        // accepted, and one of uid 1001 makes the verdict Foreign.
        if (listener.uid == own_uid || listener.uid == 0)
            continue;
        // Inode 0 is passed on as none, which makes find_listener_holder skip its search of the
        // processes.
        ListenerVerdict foreign { .kind = ListenerVerdict::Kind::OtherOwner, .owner_uid = listener.uid, .foreign_address = listener.address,
            .text = {}, .foreign_inode = listener.inode ? std::optional<std::uint64_t>(listener.inode) : std::nullopt };
        return { Verdict::Kind::Foreign, foreign_listener_text(port, find_listener_holder(foreign)) };
    }
    return { Verdict::Kind::Proven, {} };
}

} // namespace ward::proc
