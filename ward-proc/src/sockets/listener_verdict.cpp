#include <ward/proc/socket_table.h>

#include <fmt/format.h>

namespace ward::proc {

namespace {

std::string pid_list(std::vector<std::uint32_t> const& pids)
{
    std::string text;
    for (auto pid : pids) {
        if (!text.empty())
            text += ", ";
        text += std::to_string(pid);
    }
    return text;
}

} // namespace

ListenerVerdict judge_tcp_listener(std::uint16_t port, std::span<SocketEntry const> entries, std::size_t unreadable_lines, SocketOwners const& owners)
{
    using Kind = ListenerVerdict::Kind;
    bool owned_listener = false;
    SocketEntry const* foreign = nullptr;
    for (auto const& entry : entries) {
        if (!entry.is_tcp_listener() || entry.local_port != port)
            continue;
        if (owners.pid_by_inode.contains(entry.inode))
            owned_listener = true;
        else if (!foreign)
            foreign = &entry;
    }
    if (foreign) {
        // The tree's hidden descriptors may hold it; calling it foreign would be a guess.
        if (!owners.unreadable.empty())
            return { Kind::Unknown, std::nullopt, std::nullopt,
                fmt::format("a process of uid {} listens on TCP port {} at {}, and the descriptors of pid {} could not be read to tell "
                            "whether it is the server's.",
                    foreign->uid, port, foreign->local_address.text(), pid_list(owners.unreadable)),
                std::nullopt };
        return { Kind::OtherOwner, foreign->uid, foreign->local_address,
            fmt::format("a process outside the server's process tree (uid {}) listens on TCP port {} at {}.", foreign->uid, port,
                foreign->local_address.text()),
            foreign->inode };
    }
    // A line that did not read may be a stranger's listener on this port.
    if (unreadable_lines > 0)
        return { Kind::Unknown, std::nullopt, std::nullopt,
            fmt::format("{} line(s) of the kernel's TCP socket tables could not be read, so who listens on TCP port {} is unknown.",
                unreadable_lines, port),
            std::nullopt };
    if (!owned_listener)
        return { Kind::NoListener, std::nullopt, std::nullopt, fmt::format("nothing listens on TCP port {}.", port), std::nullopt };
    return { Kind::OwnedByTree, std::nullopt, std::nullopt, fmt::format("the server's process tree listens on TCP port {}.", port), std::nullopt };
}

} // namespace ward::proc
