#pragma once

// The proof the REST client asks before it sends the admin password: the listener on the instance's REST port
// belongs to the instance's current server tree. One proof per instance, shared by every REST client of it (the
// actor's, the event pump's, the commands'); the actor tells it which tree is current.

#include <cstdint>
#include <map>
#include <memory>
#include <mutex>
#include <optional>
#include <string>
#include <ward/core/model/uuid.h>
#include <ward/core/seams/rest_listener_proof.h>
#include <ward/proc/server_process.h>
#include <ward/proc/socket_table.h>
#include <ward/proc/tcp_listeners.h>
#include <vector>

namespace ward::proc {

/// The process found holding a foreign listener.
struct ListenerHolder {
    std::optional<std::uint32_t> pid; // None when no readable process holds the socket.
    std::uint32_t uid { 0 };
    std::string user;    // The account name, or the uid's number when it has none.
    std::string process; // The holder's command name, or "a process" when unknown.
};

/// The operator's sentence for a foreign listener on `port`.
std::string foreign_listener_text(std::uint16_t port, ListenerHolder const&);

/// Who holds the foreign listener of an OtherOwner verdict: its pid (a scan of every process, stopped at the
/// holder), account and command name. Blocking; called once per stranger's socket.
ListenerHolder find_listener_holder(ListenerVerdict const&);

class TreeListenerProof final : public core::RestListenerProof {
public:
    /// `instance` is the id's text, for the log.
    explicit TreeListenerProof(std::string instance);

    /// A server was started or taken back: its tree is the one a listener must belong to from now on. `likely`
    /// (optional) lists members cheaply and may miss some (`ServerProcess::likely_members_lister`); `members`
    /// lists them all and is asked only when `likely` did not find the listener.
    void set_tree(TreeLister members, TreeLister likely = {});
    /// No server runs: nothing can be proven.
    void clear_tree();

    /// Asks the kernel for the port's listeners and judges the ones a connection to 127.0.0.1 reaches against the
    /// tree (blocking). A verdict is reused while the reached listeners are the same sockets and the tree the
    /// same; a foreign listener is logged once per listener socket, not once per request.
    core::RestListenerVerdict prove(std::uint16_t port) override;

    /// The foreign listener met last, until a proof holds again.
    std::optional<ListenerHolder> last_stranger() const;

private:
    struct Tree {
        TreeLister members;
        TreeLister likely;
        std::uint64_t generation { 0 };
    };
    core::RestListenerVerdict judge(std::uint16_t port, Tree const&, std::vector<TcpListener> const& reached);
    core::RestListenerVerdict foreign(std::uint16_t port, Tree const&, TcpListener const& stranger, ListenerVerdict const&);

    std::string m_instance;
    mutable std::mutex m_mutex;
    std::shared_ptr<Tree const> m_tree;
    std::uint64_t m_generation { 0 };
    std::vector<TcpListener> m_proven; // Sockets proven the tree's of generation `m_proven_generation`.
    std::uint64_t m_proven_generation { 0 };
    std::optional<TcpListener> m_stranger_socket;
    std::uint64_t m_stranger_generation { 0 };
    std::optional<ListenerHolder> m_stranger;
};

/// The proof of a client that asks a port no server tree of ours is known to hold (the occupancy probe, which
/// looks for a server of the install started outside Hostwarden): every listener a connection to 127.0.0.1 reaches on
/// the port must belong to this
/// account or to root. Another account's listener gets no request; one of our own account could read the password
/// from our files anyway.
class AccountListenerProof final : public core::RestListenerProof {
public:
    core::RestListenerVerdict prove(std::uint16_t port) override;
};

/// The proofs of every instance, made on first use; shared by whoever builds REST clients or runs servers.
class RestListenerProofs {
public:
    std::shared_ptr<TreeListenerProof> for_instance(core::InstanceId id);

private:
    std::mutex m_mutex;
    std::map<std::string, std::shared_ptr<TreeListenerProof>> m_proofs;
};

} // namespace ward::proc
