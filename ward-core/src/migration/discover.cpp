/*
 * Searches a root for co-op saves laid out as user folder, world folder, Level.sav, sizes each
 * world and returns them newest first. One Scan carries the clock, the cancel token and the
 * running totals through the whole walk, so time, bytes and candidates are limited across all
 * worlds together. Reaching a limit is no error: the saves completed so far come back with the
 * stop reason. The registry hands out the cancel tokens by request id, so a cancel can reach a
 * running search, or one that has yet to register.
 */
#include <ward/core/migration/discover.h>

#include <algorithm>
#include <cerrno>
#include <cstdlib>
#include <dirent.h>
#include <fcntl.h>
#include <fmt/format.h>
#include <limits>
#include <sys/stat.h>
#include <ward/core/save/quote.h>
#include <ward/rt/log.h>

namespace ward::core::migration {

namespace fs = std::filesystem;
using Clock = std::chrono::steady_clock;

namespace {

constexpr std::string_view discover_target = "ward_core::migration::discover";

// Borrows the budget, token and clock by reference, so it must not outlive the discovery call that
// made it.
struct Scan {
    Clock::time_point start;
    DiscoveryBudget const& budget;
    CancelToken const& cancel;
    MonotonicNow const& now;
    std::uint64_t bytes { 0 };
    std::uint32_t candidates { 0 };

    std::optional<DiscoveryStopReason> check() const
    {
        // A null token means the search cannot be cancelled. Cancellation is tested before time,
        // so it wins when both apply.
        if (cancel && cancel->load())
            return DiscoveryStopReason::Cancelled;
        if (now() - start >= budget.time)
            return DiscoveryStopReason::TimeBudget;
        return std::nullopt;
    }
};

// One directory listing read entry by entry; each entry's own metadata comes from one fstatat that does not
// follow links.
class Listing {
public:
    // m_dir is declared before m_error and so initialised first; errno is then read straight after
    // opendir. Callers must check open_error before next, which reads from m_dir untested.
    explicit Listing(fs::path const& folder) : m_dir(::opendir(folder.c_str())), m_error(m_dir ? 0 : errno) { }
    ~Listing()
    {
        if (m_dir)
            ::closedir(m_dir);
    }
    // A copy would close the same directory twice.
    Listing(Listing const&) = delete;
    Listing& operator=(Listing const&) = delete;

    int open_error() const { return m_error; }

    struct Entry {
        std::string name;
        int error { 0 }; // The metadata could not be read.
        struct stat info {};
    };
    /// The next entry but "." and ".."; none at the end (or when reading the listing failed, `read_error` set).
    std::optional<Entry> next()
    {
        while (true) {
            // readdir answers null both at the end and on failure, and leaves errno alone at the
            // end; clearing it first tells the two apart.
            errno = 0;
            auto* raw = ::readdir(m_dir);
            if (!raw) {
                m_read_error = errno;
                return std::nullopt;
            }
            std::string_view name = raw->d_name;
            if (name == "." || name == "..")
                continue;
            Entry entry { std::string { name } };
            // Without following links, a link shows up as a link, whatever it points to. A failure
            // stays with the entry, so the caller decides whether to skip it or give up.
            if (::fstatat(::dirfd(m_dir), raw->d_name, &entry.info, AT_SYMLINK_NOFOLLOW) != 0)
                entry.error = errno;
            return entry;
        }
    }
    int read_error() const { return m_read_error; }

private:
    DIR* m_dir;
    int m_error;
    int m_read_error { 0 };
};

std::string errno_text(int code) { return std::generic_category().message(code); }

std::chrono::system_clock::time_point modified_of(struct stat const& info)
{
    auto since = std::chrono::seconds { info.st_mtim.tv_sec } + std::chrono::nanoseconds { info.st_mtim.tv_nsec };
    return std::chrono::system_clock::time_point { std::chrono::duration_cast<std::chrono::system_clock::duration>(since) };
}

// Sizes a world tree; a stop reason when a budget ended it, an error when a listing failed.
struct Sized {
    std::optional<DiscoveryStopReason> stop;
    std::uint64_t bytes { 0 };
};

// Walks the tree with its own stack instead of recursion. Subfolders wait on the stack as paths,
// so only one folder of the world is open at a time.
CoreErrorOr<Sized> size_world(fs::path const& world, Scan& scan)
{
    // The byte total runs across worlds; the difference from this start is the size of this world
    // alone.
    auto const before = scan.bytes;
    std::vector<fs::path> stack { world };
    while (!stack.empty()) {
        auto folder = std::move(stack.back());
        stack.pop_back();
        Listing listing { folder };
        // One unreadable folder fails the whole world, since a partial sum would pass for its
        // size. Bytes added before the failure stay counted against the budget.
        if (listing.open_error())
            return fail(CoreError::io(fmt::format("could not list {}: {}", shown_path(folder), errno_text(listing.open_error())), listing.open_error()));
        while (true) {
            if (auto stop = scan.check())
                return Sized { stop, 0 };
            auto entry = listing.next();
            if (!entry)
                break;
            if (entry->error)
                return fail(CoreError::io(fmt::format("could not read {}: {}", shown_path(folder / entry->name), errno_text(entry->error)), entry->error));
            // Links are neither counted nor followed, so a link back up the tree cannot make the
            // walk loop.
            if (S_ISLNK(entry->info.st_mode))
                continue;
            if (S_ISDIR(entry->info.st_mode)) {
                stack.push_back(folder / entry->name);
                continue;
            }
            auto const size = static_cast<std::uint64_t>(entry->info.st_size);
            // The first test keeps the addition in the second from wrapping. With a budget of 100
            // and 90 counted, a file of 10 still fits and one of 11 ends the search.
            if (size > std::numeric_limits<std::uint64_t>::max() - scan.bytes || scan.bytes + size > scan.budget.bytes)
                return Sized { DiscoveryStopReason::ByteBudget, 0 };
            scan.bytes += size;
        }
        if (listing.read_error())
            return fail(CoreError::io(fmt::format("could not list {}: {}", shown_path(folder), errno_text(listing.read_error())), listing.read_error()));
    }
    return Sized { std::nullopt, scan.bytes - before };
}

CoopDiscovery finish(std::vector<CoopSave> saves, std::optional<DiscoveryStopReason> stop, Scan const& scan)
{
    // Equal times fall back to the path, so the order does not depend on how the directories were
    // listed.
    std::sort(saves.begin(), saves.end(), [](CoopSave const& a, CoopSave const& b) {
        if (a.modified != b.modified)
            return a.modified > b.modified;
        return a.path < b.path; // Component by component.
    });
    // Both totals cover more than the returned saves: a world that failed or was cut off while
    // being sized still counts.
    return CoopDiscovery { std::move(saves), stop, scan.candidates, scan.bytes };
}

} // namespace

CoreErrorOr<CoopDiscovery> discover_coop_saves_in(fs::path const& root, DiscoveryBudget const& budget, CancelToken const& cancel, MonotonicNow const& now_arg)
{
    // Kept in a local because Scan holds a reference to it; an empty argument selects the steady
    // clock.
    MonotonicNow const now = now_arg ? now_arg : MonotonicNow { [] { return Clock::now(); } };
    Scan scan { now(), budget, cancel, now };
    std::vector<CoopSave> saves;
    // Checked before the filesystem is touched, so a token cancelled in advance costs no directory
    // reads.
    if (auto stop = scan.check())
        return finish({}, stop, scan);
    struct stat root_info {};
    // Follows links, unlike the checks further down, so the root itself may be a link to a folder.
    if (::stat(root.c_str(), &root_info) != 0) {
        // A missing root means there are no saves, and so does a root that is not a folder; other
        // failures are errors.
        if (errno == ENOENT)
            return finish({}, std::nullopt, scan);
        return fail(CoreError::io_errno(errno));
    }
    if (!S_ISDIR(root_info.st_mode))
        return finish({}, std::nullopt, scan);
    Listing users { root };
    if (users.open_error())
        return fail(CoreError::io_errno(users.open_error()));
    while (true) {
        if (auto stop = scan.check())
            return finish(std::move(saves), stop, scan);
        auto user = users.next();
        if (!user)
            break;
        if (user->error) {
            rt::log::warn(discover_target, "skipping an unreadable entry", { { "dir", shown_path(root) }, { "error", errno_text(user->error) } });
            continue;
        }
        // The metadata was read without following links, so a link to a folder is passed over here
        // too, as it is among the worlds.
        if (!S_ISDIR(user->info.st_mode))
            continue;
        auto const user_dir = root / user->name;
        Listing worlds { user_dir };
        // Below the root, a failure costs only the folder concerned and the search goes on.
        if (worlds.open_error()) {
            rt::log::warn(discover_target, "skipping an unreadable directory", { { "dir", shown_path(user_dir) }, { "error", errno_text(worlds.open_error()) } });
            continue;
        }
        while (true) {
            if (auto stop = scan.check())
                return finish(std::move(saves), stop, scan);
            auto world = worlds.next();
            if (!world)
                break;
            if (world->error) {
                rt::log::warn(discover_target, "skipping an unreadable entry", { { "dir", shown_path(user_dir) }, { "error", errno_text(world->error) } });
                continue;
            }
            if (!S_ISDIR(world->info.st_mode))
                continue;
            auto const world_dir = user_dir / world->name;
            auto const level = world_dir / "Level.sav";
            struct stat level_info {};
            if (::lstat(level.c_str(), &level_info) != 0) {
                // A folder without Level.sav is simply no world and is passed over silently; any
                // other failure is logged.
                if (errno != ENOENT)
                    rt::log::warn(discover_target, "skipping an unreadable candidate", { { "path", shown_path(level) }, { "error", errno_text(errno) } });
                continue;
            }
            // lstat lets a linked Level.sav be recognised and turned down here.
            if (S_ISLNK(level_info.st_mode) || S_ISDIR(level_info.st_mode))
                continue;
            // Tested before counting, so with a budget of 5 the sixth world ends the search and
            // the reported count stays 5.
            if (scan.candidates >= budget.candidates)
                return finish(std::move(saves), DiscoveryStopReason::CandidateBudget, scan);
            ++scan.candidates;
            auto sized = size_world(world_dir, scan);
            if (!sized) {
                rt::log::warn(discover_target, "could not size a co-op save", { { "dir", shown_path(world_dir) }, { "error", sized.error().text() } });
                continue;
            }
            // The world being sized when the stop came is left out, since its size is incomplete.
            if (sized->stop)
                return finish(std::move(saves), sized->stop, scan);
            // The time is that of Level.sav, not of the world folder.
            saves.push_back(CoopSave { world_dir, lossy_utf8(world->name), std::nullopt, modified_of(level_info), sized->bytes });
        }
    }
    return finish(std::move(saves), std::nullopt, scan);
}

CoreErrorOr<fs::path> coop_saves_root(std::optional<fs::path> const& chosen)
{
    if (chosen)
        return *chosen;
    // An empty variable counts as unset; it would otherwise give a path relative to the working
    // directory.
    if (auto const* local = std::getenv("LOCALAPPDATA"); local && *local)
        return fs::path { local } / "Pal" / "Saved" / "SaveGames";
    return fail(CoreError::invalid_spec(
        "co-op saves are not searched for automatically on Linux; choose the folder that holds them, or pick the world folder itself"));
}

double modified_ms(std::chrono::system_clock::time_point time)
{
    // Part milliseconds are floored, so 1.9 ms gives 1; a time before 1970 gives 0.
    auto ms = std::chrono::floor<std::chrono::milliseconds>(time.time_since_epoch()).count();
    return ms < 0 ? 0.0 : static_cast<double>(ms);
}

CoopDiscoveryRegistry::CoopDiscoveryRegistry(MonotonicNow now) : m_now(now ? std::move(now) : MonotonicNow { [] { return Clock::now(); } }) { }

// The caller must hold m_mutex. A running entry is kept however old it is, and an idle one goes
// only once its age exceeds forget_after.
void CoopDiscoveryRegistry::purge(Clock::time_point now)
{
    std::erase_if(m_entries, [&](auto const& item) { return !item.second.running && now - item.second.last_touched > forget_after; });
}

// Every success must be matched by unregister: a running entry is never purged and would hold its
// place for good.
std::expected<CancelToken, std::string> CoopDiscoveryRegistry::register_discovery(std::array<std::uint8_t, 16> const& id)
{
    std::lock_guard lock { m_mutex };
    auto const now = m_now();
    purge(now);
    if (auto found = m_entries.find(id); found != m_entries.end()) {
        if (found->second.running)
            return std::unexpected(std::string { "a co-op save discovery with this request id is already running" });
        // An idle entry comes only from a cancel that arrived first. Its token is already set, so
        // the discovery handed it stops at its first check.
        found->second.running = true;
        found->second.last_touched = now;
        return found->second.token;
    }
    // Tested after the lookup, so an id cancelled early can still start when the registry is full.
    if (m_entries.size() >= capacity)
        return std::unexpected(std::string { "too many co-op save discovery requests are already registered" });
    auto token = std::make_shared<std::atomic<bool>>(false);
    m_entries.emplace(id, Entry { now, token, true });
    return token;
}

// Sets the token of a known id, or leaves an idle entry with a token already set for a discovery
// that registers later.
void CoopDiscoveryRegistry::cancel(std::array<std::uint8_t, 16> const& id)
{
    std::lock_guard lock { m_mutex };
    auto const now = m_now();
    purge(now);
    if (auto found = m_entries.find(id); found != m_entries.end()) {
        found->second.token->store(true);
        found->second.last_touched = now;
        return;
    }
    // When the registry is full, a cancel for an unknown id is dropped and leaves no trace.
    if (m_entries.size() < capacity)
        m_entries.emplace(id, Entry { now, std::make_shared<std::atomic<bool>>(true), false });
}

// The token must be the very one handed out, so a late call for an earlier run cannot remove a
// newer entry under the same id.
void CoopDiscoveryRegistry::unregister(std::array<std::uint8_t, 16> const& id, CancelToken const& token)
{
    std::lock_guard lock { m_mutex };
    if (auto found = m_entries.find(id); found != m_entries.end() && found->second.token == token)
        m_entries.erase(found);
}

// Does not purge, so idle entries past their time may still be counted.
std::size_t CoopDiscoveryRegistry::size()
{
    std::lock_guard lock { m_mutex };
    return m_entries.size();
}

CoopDiscoveryRegistry& coop_discoveries()
{
    static auto* registry = new CoopDiscoveryRegistry {}; // NB: never dropped, so a scan ending at exit still finds it.
    return *registry;
}

} // namespace ward::core::migration
