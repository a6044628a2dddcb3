/*
 * Answers whether a REST port is held by one server instance's own process tree, and names the
 * outside holder if it is not. set_tree installs the functions that list the tree's processes;
 * prove takes a snapshot of the tree, reads the port's listeners and answers from memory when
 * sockets and tree generation are unchanged. Otherwise judge scans the processes and passes a
 * stranger on to foreign. One mutex guards the tree and the remembered verdicts, and it is
 * released during the scans. Whatever can't be settled ends as Unprovable, not as Proven.
 */
#include <ward/proc/rest_listener_proof.h>

#include "backend/linux/proc_fs.h"
#include "log_targets.h"

#include <algorithm>
#include <array>
#include <cassert>
#include <fmt/format.h>
#include <pwd.h>
#include <ward/rt/log.h>

namespace ward::proc {

namespace {

using Verdict = core::RestListenerVerdict;

// getpwuid_r returns 0 with a null `found` for an unknown uid, so both are tested. That case, and
// an entry too large for the buffer, give the uid's digits, such as "1001".
std::string account_of(std::uint32_t uid)
{
    passwd entry {};
    passwd* found = nullptr;
    std::array<char, 1024> buffer {};
    if (::getpwuid_r(static_cast<uid_t>(uid), &entry, buffer.data(), buffer.size(), &found) == 0 && found && found->pw_name)
        return found->pw_name;
    return std::to_string(uid);
}

// The comm file ends with a newline, which is stripped to keep the message on one line. A process
// that has ended since gives the plain "a process", without quotes.
std::string command_of(std::uint32_t pid)
{
    auto comm = os::read_small_file(fmt::format("/proc/{}/comm", pid));
    if (!comm)
        return "a process";
    while (!comm->empty() && (comm->back() == '\n' || comm->back() == '\r'))
        comm->pop_back();
    return comm->empty() ? std::string("a process") : fmt::format("\"{}\"", *comm);
}

Verdict unprovable(std::uint16_t port, std::string_view why)
{
    return { Verdict::Kind::Unprovable,
        fmt::format("the listener on the REST port {} could not be proven to be this server's ({}); the admin password was not sent", port, why) };
}

// Compares the socket and not just the port, since another listener may have taken the port
// meanwhile.
bool still_listening(std::uint16_t port, TcpListener const& socket)
{
    auto listeners = tcp_listeners_on(port);
    // Unasked is not gone: the socket stays the stranger's.
    if (!listeners)
        return true;
    return std::any_of(listeners->begin(), listeners->end(), [&](auto const& listener) { return listener.same_socket(socket); });
}

} // namespace

std::string foreign_listener_text(std::uint16_t port, ListenerHolder const& holder)
{
    if (holder.pid)
        return fmt::format("the REST port {} is held by {} (pid {}, user {}), not by this server; the admin password was not sent", port,
            holder.process, *holder.pid, holder.user);
    return fmt::format("the REST port {} is held by a process of user {} outside this server's process tree (its pid could not be read), not by "
                       "this server; the admin password was not sent",
        port, holder.user);
}

// Meant for a verdict that carries an owner uid: without one, the holder would come out as uid 0.
// The pid stays empty when the search finds no process, for instance because another user's
// descriptors can't be read.
ListenerHolder find_listener_holder(ListenerVerdict const& verdict)
{
    ListenerHolder holder;
    holder.uid = verdict.owner_uid.value_or(0);
    holder.user = account_of(holder.uid);
    holder.process = "a process";
    if (verdict.foreign_inode)
        holder.pid = socket_inode_holder(*verdict.foreign_inode);
    if (holder.pid)
        holder.process = command_of(*holder.pid);
    return holder;
}

TreeListenerProof::TreeListenerProof(std::string instance)
    : m_instance(std::move(instance))
{
}

// Each installed tree gets a new generation, which makes the verdicts remembered for the one
// before it stale. An empty `members` removes the tree instead. A proof already under way goes on
// with its own snapshot.
void TreeListenerProof::set_tree(TreeLister members, TreeLister likely)
{
    std::lock_guard lock { m_mutex };
    m_tree = members ? std::make_shared<Tree const>(Tree { std::move(members), std::move(likely), ++m_generation }) : nullptr;
}

void TreeListenerProof::clear_tree()
{
    // Declared before the lock and so destroyed after it: if this was the last reference, the
    // tree's functions are destroyed with the mutex released.
    std::shared_ptr<Tree const> dropped;
    std::lock_guard lock { m_mutex };
    dropped = std::move(m_tree);
    ++m_generation;
}

std::optional<ListenerHolder> TreeListenerProof::last_stranger() const
{
    std::lock_guard lock { m_mutex };
    return m_stranger;
}

Verdict TreeListenerProof::prove(std::uint16_t port)
{
    // The shared pointer keeps the tree's functions alive while they run without the lock, even if
    // set_tree or clear_tree replaces the tree meanwhile.
    std::shared_ptr<Tree const> tree;
    {
        std::lock_guard lock { m_mutex };
        tree = m_tree;
    }
    if (!tree)
        return unprovable(port, "no server process of this instance is running");
    auto listeners = tcp_listeners_on(port);
    if (!listeners)
        return unprovable(port, listeners.error().message);
    auto const reached = listeners_reached_from_loopback(*listeners);
    // The connection was made, so a listener was there: it closed since, and proves nothing.
    if (reached.empty())
        return unprovable(port, "nothing listens on it any more");
    {
        // The same sockets judged against the same tree: the verdict stands.
        std::lock_guard lock { m_mutex };
        auto const same = [&](TcpListener const& socket) { return [&socket](TcpListener const& known) { return known.same_socket(socket); }; };
        // One remembered stranger among the reached sockets is enough for Foreign.
        for (auto const& socket : reached)
            if (m_stranger && m_stranger_socket && m_stranger_socket->same_socket(socket) && m_stranger_generation == tree->generation)
                return { Verdict::Kind::Foreign, foreign_listener_text(port, *m_stranger) };
        // Proven needs every reached socket to be a known one: if A and B were proven and A and C
        // are reached now, C sends the call on to judge.
        if (m_proven_generation == tree->generation
            && std::all_of(reached.begin(), reached.end(), [&](auto const& socket) { return std::any_of(m_proven.begin(), m_proven.end(), same(socket)); }))
            return { Verdict::Kind::Proven, {} };
    }
    return judge(port, *tree, reached);
}

Verdict TreeListenerProof::judge(std::uint16_t port, Tree const& tree, std::vector<TcpListener> const& reached)
{
    // The job's own list first (its cgroup, or its root): a listener found there is the tree's without a scan of
    // every process. Only what it misses is looked for among all the members.
    std::optional<ListenerVerdict> verdict;
    // A quick Unknown or OtherOwner is dropped, because a socket missing from the short list may
    // still belong to another member of the tree. A list that is empty or could not be read leads
    // to the full search too.
    if (tree.likely)
        if (auto likely = tree.likely(); likely && !likely->empty())
            if (auto quick = tcp_listener_owner(port, reached, *likely);
                quick.kind == ListenerVerdict::Kind::OwnedByTree || quick.kind == ListenerVerdict::Kind::NoListener)
                verdict = std::move(quick);
    if (!verdict) {
        auto pids = tree.members();
        if (!pids)
            return unprovable(port, fmt::format("the server's processes could not be listed: {}", pids.error().message()));
        verdict = tcp_listener_owner(port, reached, *pids);
    }
    switch (verdict->kind) {
    case ListenerVerdict::Kind::OwnedByTree: {
        std::lock_guard lock { m_mutex };
        if (m_stranger)
            rt::log::info(sockets_target, "the REST port is held by this server's process tree again", { { "instance", m_instance }, { "port", port } });
        // Forgetting the stranger means that the next one is looked up and logged anew, even if it
        // is the same socket.
        m_stranger_socket.reset();
        m_stranger.reset();
        // The sockets and the generation are stored together under the lock, as prove accepts the
        // set only for that generation.
        m_proven = reached;
        m_proven_generation = tree.generation;
        return { Verdict::Kind::Proven, {} };
    }
    case ListenerVerdict::Kind::NoListener:
        return unprovable(port, "nothing listens on it any more");
    case ListenerVerdict::Kind::Unknown:
        return unprovable(port, verdict->text);
    case ListenerVerdict::Kind::OtherOwner:
        break;
    }
    // judge_tcp_listener copied the inode from an element of `reached`, so the search finds it. A
    // verdict made from a different list would break the dereference below.
    auto const stranger = std::find_if(reached.begin(), reached.end(), [&](auto const& socket) { return socket.inode == verdict->foreign_inode; });
    assert(stranger != reached.end());
    return foreign(port, tree, *stranger, *verdict);
}

Verdict TreeListenerProof::foreign(std::uint16_t port, Tree const& tree, TcpListener const& stranger, ListenerVerdict const& verdict)
{
    {
        // The same stranger as before: its holder is known and was logged, so no scan of the machine again.
        std::lock_guard lock { m_mutex };
        // A new tree generation brings an unchanged socket here again. Renewing the generation
        // lets prove answer from memory next time.
        if (m_stranger && m_stranger_socket && m_stranger_socket->same_socket(stranger)) {
            m_stranger_generation = tree.generation;
            return { Verdict::Kind::Foreign, foreign_listener_text(port, *m_stranger) };
        }
    }
    // Runs with the mutex released, since it may read the descriptors of every process on the
    // machine, and last_stranger would have to wait for that.
    auto holder = find_listener_holder(verdict);
    // No process holds it: a socket of ours in the last moment of its close, unless it is still there.
    if (!holder.pid && !still_listening(port, stranger))
        return unprovable(port, "nothing listens on it any more");
    auto text = foreign_listener_text(port, holder);
    std::lock_guard lock { m_mutex };
    // Tested again because another thread may have recorded the same stranger while the lock was
    // released; the warning is then not repeated.
    if (!m_stranger_socket || !m_stranger_socket->same_socket(stranger) || !m_stranger) {
        rt::log::warn(sockets_target, "the REST port is held by a process outside this server's tree; no request with the admin password is sent to it",
            { { "instance", m_instance }, { "port", port }, { "pid", holder.pid ? std::to_string(*holder.pid) : std::string("unknown") },
                { "user", holder.user }, { "process", holder.process } });
        m_stranger_socket = stranger;
        m_stranger = holder;
    }
    m_stranger_generation = tree.generation;
    return { Verdict::Kind::Foreign, std::move(text) };
}

// Callers that ask for the same id share one proof, and with it the tree and the remembered
// verdicts. The map holds a reference of its own, so these last even when no caller keeps the
// pointer.
std::shared_ptr<TreeListenerProof> RestListenerProofs::for_instance(core::InstanceId id)
{
    auto key = id.text();
    std::lock_guard lock { m_mutex };
    auto& proof = m_proofs[key];
    if (!proof)
        proof = std::make_shared<TreeListenerProof>(key);
    return proof;
}

} // namespace ward::proc
