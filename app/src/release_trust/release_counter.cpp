/*
 * Keeps the highest release counter accepted so far, as a floor that later checks may not go
 * below. It lives twice: in a credential that also holds a random key, and in a mirror file whose
 * tag is made with that key. read_release_floor combines the copies into a state and a counter.
 * record_release_counter takes a process mutex and a file lock, reads the floor again and writes
 * the credential before the mirror.
 */
#include <cerrno>
#include <fcntl.h>
#include <fmt/format.h>
#include <hostwarden/release_trust/release_counter.h>
#include <mutex>
#include <sodium.h>
#include <sys/file.h>
#include <unistd.h>
#include <ward/rt/atomic_file.h>
#include <ward/rt/log.h>
#include <ward/rt/text.h>
#include <ward/rt/utf8.h>

namespace hostwarden::release_trust {

namespace {

namespace log = ward::rt::log;

constexpr std::string_view magic = "HWUPD2";
// Six bytes of magic, two zero bytes, the counter in eight bytes and a 32-byte tag: 6 + 2 + 8 + 32
// = 48.
constexpr std::size_t record_size = 48;

// Makes threads of this process wait their turn. With the file lock alone, which is tried once, a
// second thread would be refused at once.
std::mutex& counter_mutex()
{
    static std::mutex mutex;
    return mutex;
}

std::string to_base64(InstallKey const& key)
{
    char text[sodium_base64_ENCODED_LEN(32, sodium_base64_VARIANT_ORIGINAL)];
    sodium_bin2base64(text, sizeof text, key.data(), key.size(), sodium_base64_VARIANT_ORIGINAL);
    return text;
}

std::optional<InstallKey> key_from_base64(std::string_view text)
{
    InstallKey key {};
    std::size_t length = 0;
    char const* end = nullptr;
    // The whole text must decode to exactly the key's size; trailing characters or a shorter key
    // are rejected.
    if (sodium_base642bin(key.data(), key.size(), text.data(), text.size(), nullptr, &length, &end, sodium_base64_VARIANT_ORIGINAL) != 0
        || end != text.data() + text.size() || length != key.size())
        return std::nullopt;
    return key;
}

// Covers only the first 16 bytes, magic through counter, so those must be filled in before the
// call.
std::array<std::uint8_t, 32> tag_of(InstallKey const& key, std::uint8_t const* head)
{
    std::array<std::uint8_t, 32> tag {};
    crypto_auth_hmacsha256(tag.data(), head, 16, key.data());
    return tag;
}

// The counter of a record-form mirror whose tag verifies under the key, else nothing.
std::optional<std::uint64_t> verified_mirror(std::string const& bytes, InstallKey const& key)
{
    // The size test comes first because the fixed offsets below rely on 48 bytes.
    if (bytes.size() != record_size || bytes.compare(0, 6, magic) != 0 || bytes[6] != 0 || bytes[7] != 0)
        return std::nullopt;
    auto const* raw = reinterpret_cast<std::uint8_t const*>(bytes.data());
    auto expected = tag_of(key, raw);
    // The comparison takes the same time wherever the bytes differ, and the counter is decoded
    // only after it succeeds.
    if (sodium_memcmp(expected.data(), raw + 16, 32) != 0)
        return std::nullopt;
    std::uint64_t counter = 0;
    // Most significant byte first: six zero bytes followed by 1 and 2 give 1 * 256 + 2 = 258.
    for (int i = 8; i < 16; ++i)
        counter = (counter << 8) | raw[i];
    return counter;
}

// Holds the lock file under an exclusive flock, tried once.
class InterprocessLock {
public:
    explicit InterprocessLock(std::filesystem::path const& path)
    {
        m_fd = ::open(path.c_str(), O_RDWR | O_CREAT | O_CLOEXEC, 0600);
        if (m_fd < 0) {
            log::warn(log_target, "could not open the release-counter interprocess lock", { { "error", ward::rt::errno_text(errno) } });
            return;
        }
        if (::flock(m_fd, LOCK_EX | LOCK_NB) != 0) {
            log::warn(log_target, "another process is recording the release counter; refusing this update check", { { "error", ward::rt::errno_text(errno) } });
            ::close(m_fd);
            // Keeps the destructor from closing the descriptor a second time.
            m_fd = -1;
            return;
        }
        m_held = true;
    }
    ~InterprocessLock()
    {
        if (m_fd >= 0)
            ::close(m_fd);
    }
    bool held() const { return m_held; }
    /// Releases the flock; false (after a warning) when that failed.
    bool release()
    {
        // Call only while held() is true. The descriptor stays open until the destructor closes
        // it.
        m_held = false;
        if (::flock(m_fd, LOCK_UN) != 0) {
            log::warn(log_target, "could not release the release-counter interprocess lock", { { "error", ward::rt::errno_text(errno) } });
            return false;
        }
        return true;
    }

private:
    int m_fd { -1 };
    bool m_held { false };
};

// The caller must hold both locks, or another recorder could write between the read and the writes
// below.
RecordOutcome record_under_locks(CredentialStore const& store, std::filesystem::path const& mirror, std::uint64_t counter)
{
    auto floor = read_release_floor(store, mirror);
    if (floor.state == FloorState::Failed)
        return RecordOutcome::Unavailable;
    bool present = floor.state == FloorState::Confirmed || floor.state == FloorState::Unconfirmed;
    if (present && counter < floor.counter)
        return RecordOutcome::Replayed;
    // An equal counter in the Unconfirmed state goes on instead, so that both copies are written
    // afresh.
    if (floor.state == FloorState::Confirmed && counter == floor.counter)
        return RecordOutcome::Accepted; // Both copies already hold it.
    auto current = read_counter_credential(store, mirror);
    InstallKey key {};
    if (current.lookup == CredentialLookup::Failed)
        return RecordOutcome::Unavailable;
    // An existing key is kept. A new one is drawn when there is no credential yet, as on first use
    // or beside a decimal mirror.
    if (current.lookup == CredentialLookup::Found)
        key = current.credential.key;
    else
        randombytes_buf(key.data(), key.size());
    auto secret = fmt::format("v2:{}:{}", to_base64(key), counter);
    // The credential goes first because it decides the floor. If the mirror write then fails, an
    // old mirror of 7 beside a credential of 8 still reads as 8, so a warning is enough.
    auto written = store.write(counter_credential_service, counter_credential_user(mirror), secret);
    sodium_memzero(secret.data(), secret.size());
    if (!written)
        return RecordOutcome::Unavailable;
    if (auto mirrored = ward::rt::write_file_atomically(mirror, mirror_record(key, counter)); !mirrored)
        log::warn(log_target, "the release counter is durable in Credential Manager but its file mirror could not be written",
            { { "error", mirrored.error().message }, { "path", mirror.string() }, { "counter", counter } });
    sodium_memzero(key.data(), key.size());
    return RecordOutcome::Accepted;
}

} // namespace

std::optional<std::filesystem::path> counter_mirror_path(std::optional<std::filesystem::path> const& data_root, Channel channel)
{
    if (!data_root)
        return std::nullopt;
    return *data_root / fmt::format("update-counter-{}", channel_name(channel));
}

// The name depends on the mirror's path, so each data root and channel has its own credential.
// Under a changed path the old credential is not found, and a 48-byte mirror without one reads as
// Failed.
std::string counter_credential_user(std::filesystem::path const& mirror) { return fmt::format("update-counter-v2-{}", sha256_hex(mirror.string())); }

std::string mirror_record(InstallKey const& key, std::uint64_t counter)
{
    std::string record(record_size, '\0');
    record.replace(0, magic.size(), magic);
    // Shifts run from 56 down to 0, the byte order verified_mirror expects; 258 ends in the bytes
    // 1 and 2.
    for (int i = 0; i < 8; ++i)
        record[8 + i] = static_cast<char>((counter >> (56 - 8 * i)) & 0xff);
    auto tag = tag_of(key, reinterpret_cast<std::uint8_t const*>(record.data()));
    std::copy(tag.begin(), tag.end(), record.begin() + 16);
    return record;
}

// Expects "v2:key:counter". Malformed text is Failed and not NotFound, so a damaged credential is
// never taken for a first use and replaced.
CounterCredentialRead read_counter_credential(CredentialStore const& store, std::filesystem::path const& mirror)
{
    auto secret = store.read(counter_credential_service, counter_credential_user(mirror));
    if (!secret)
        return { CredentialLookup::Failed, {} };
    if (!*secret)
        return { CredentialLookup::NotFound, {} };
    std::string_view text = **secret;
    auto first = text.find(':');
    // Without a first colon this is npos as well, so one test below covers both.
    auto second = first == std::string_view::npos ? first : text.find(':', first + 1);
    if (second == std::string_view::npos || text.substr(0, first) != "v2")
        return { CredentialLookup::Failed, {} };
    auto key = key_from_base64(text.substr(first + 1, second - first - 1));
    auto counter = ward::rt::parse_u64(text.substr(second + 1)); // Digits only: a fourth ":" piece fails here.
    if (!key || !counter)
        return { CredentialLookup::Failed, {} };
    return { CredentialLookup::Found, { *key, *counter } };
}

ReleaseFloor read_release_floor(CredentialStore const& store, std::filesystem::path const& mirror)
{
    auto credential = read_counter_credential(store, mirror);
    if (credential.lookup == CredentialLookup::Failed)
        return { FloorState::Failed, 0 };
    bool found = credential.lookup == CredentialLookup::Found;
    std::error_code error;
    if (!std::filesystem::exists(mirror, error)) {
        if (error)
            return { FloorState::Failed, 0 };
        // A missing mirror does not lower the floor while the credential exists; Empty needs both
        // copies to be absent.
        return found ? ReleaseFloor { FloorState::Unconfirmed, credential.credential.counter } : ReleaseFloor { FloorState::Empty, 0 };
    }
    auto bytes = ward::rt::read_file(mirror);
    if (!bytes)
        return { FloorState::Failed, 0 };
    if (found) {
        auto held = credential.credential.counter;
        auto mirrored = verified_mirror(*bytes, credential.credential.key);
        if (!mirrored)
            return { FloorState::Unconfirmed, held }; // Edited, or from another machine or path: the credential decides.
        // The higher copy wins: a mirror of 9 beside a credential of 8 gives an Unconfirmed floor
        // of 9.
        return { *mirrored == held ? FloorState::Confirmed : FloorState::Unconfirmed, std::max(*mirrored, held) };
    }
    // The older mirror form: the counter as decimal text.
    if (ward::rt::utf8::valid_prefix_length(*bytes) != bytes->size())
        return { FloorState::Failed, 0 };
    auto counter = ward::rt::parse_u64(ward::rt::utf8::trim_white_space(*bytes));
    if (!counter)
        return { FloorState::Failed, 0 };
    // Never Confirmed, so the next accepted recording replaces this text with the tagged form.
    return { FloorState::Unconfirmed, *counter };
}

RecordOutcome record_release_counter(CredentialStore const& store, std::filesystem::path const& mirror, std::uint64_t counter)
{
    std::lock_guard process_lock(counter_mutex());
    InterprocessLock lock { fmt::format("{}.lock", mirror.string()) };
    if (!lock.held())
        return RecordOutcome::Unavailable;
    auto outcome = record_under_locks(store, mirror, counter);
    // A failed unlock turns Accepted into Unavailable although the counter is already stored. A
    // later try with the same counter is still accepted, since only lower ones are refused.
    if (!lock.release() && outcome == RecordOutcome::Accepted)
        return RecordOutcome::Unavailable;
    return outcome;
}

} // namespace hostwarden::release_trust
