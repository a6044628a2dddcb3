// The release counter floor over a real credential folder and mirror file: what each stored state reads as,
// when a counter is accepted, that no refusal moves the floor, and that a second process's lock refuses at once.

#include <fcntl.h>
#include <future>
#include <gtest/gtest.h>
#include <hostwarden/release_trust/release_counter.h>
#include <regex>
#include <sys/file.h>
#include <sys/stat.h>
#include <sys/wait.h>
#include <unistd.h>
#include <ward/rt/log.h>
#include <ward/testing/minisign_keys.h>
#include <ward/testing/temp_dir.h>

using namespace hostwarden::release_trust;
using ward::testing::slurp;
using ward::testing::spill;

namespace {

// The floor is kept in two copies, a credential in the store and a mirror file. Both are derived
// from the same temporary folder, so each test starts with neither.
class ReleaseCounterTest : public ::testing::Test {
protected:
    ward::testing::TempDir data { "ward-test-counter" };
    // Must stay below `data`: members are initialised in the order they are declared, and both
    // this one and `mirror` read its path.
    CredentialStore store = data_folder_credentials(data.path);
    std::filesystem::path mirror = *counter_mirror_path(data.path, Channel::Stable);

    // The credential's user name is derived from the mirror path, so the two copies of one floor
    // belong together.
    std::filesystem::path credential_file() const { return store.path_of(counter_credential_service, counter_credential_user(mirror)); }
    std::string secret() const { return slurp(credential_file()); }
    ReleaseFloor floor() const { return read_release_floor(store, mirror); }
    // Tells whether a file was replaced by a new one, which equal contents could not show.
    ino_t inode(std::filesystem::path const& path) const
    {
        struct stat info {};
        ::stat(path.c_str(), &info);
        return info.st_ino;
    }
};

void expect_floor(ReleaseFloor floor, FloorState state, std::uint64_t counter)
{
    EXPECT_EQ(floor.state, state);
    EXPECT_EQ(floor.counter, counter);
}

} // namespace

TEST_F(ReleaseCounterTest, the_first_counter_writes_the_credential_and_the_mirror)
{
    // With neither copy present the state is Empty and not Failed, so a first run can record its
    // counter.
    expect_floor(floor(), FloorState::Empty, 0);
    EXPECT_EQ(record_release_counter(store, mirror, 1), RecordOutcome::Accepted);
    // Forty-three base64 characters and one "=" encode 32 bytes, the key, followed by the counter
    // in decimal.
    EXPECT_TRUE(std::regex_match(secret(), std::regex("v2:[A-Za-z0-9+/]{43}=:1")));
    auto record = slurp(mirror);
    EXPECT_EQ(record.size(), 48u);
    // The length is given because the marker ends in two zero bytes; built from the literal alone,
    // the string would stop at the first and compare only six characters.
    EXPECT_TRUE(record.starts_with(std::string("HWUPD2\0\0", 8)));
    // Exactly read and write for the owner: the credential holds the key that mirror records are
    // checked with.
    EXPECT_EQ(std::filesystem::status(credential_file()).permissions(), std::filesystem::perms::owner_read | std::filesystem::perms::owner_write);
    EXPECT_EQ(counter_mirror_path(data.path, Channel::Beta)->filename(), "update-counter-beta");
    EXPECT_EQ(counter_credential_service.size(), 34u);
    expect_floor(floor(), FloorState::Confirmed, 1);
}

TEST_F(ReleaseCounterTest, a_confirmed_floor_accepts_equal_and_higher_and_refuses_lower)
{
    ASSERT_EQ(record_release_counter(store, mirror, 7), RecordOutcome::Accepted);
    // Both inodes are noted before the equal counter is recorded, to show afterwards that neither
    // file was replaced.
    auto credential_inode = inode(credential_file());
    auto mirror_inode = inode(mirror);
    EXPECT_EQ(record_release_counter(store, mirror, 7), RecordOutcome::Accepted);
    EXPECT_EQ(inode(credential_file()), credential_inode) << "an equal counter writes nothing";
    EXPECT_EQ(inode(mirror), mirror_inode);
    // The refusal must leave the floor at 7, which the next line reads back from the stored
    // copies.
    EXPECT_EQ(record_release_counter(store, mirror, 6), RecordOutcome::Replayed);
    expect_floor(floor(), FloorState::Confirmed, 7);
    EXPECT_EQ(record_release_counter(store, mirror, 8), RecordOutcome::Accepted);
    EXPECT_TRUE(secret().ends_with(":8"));
    expect_floor(floor(), FloorState::Confirmed, 8);
}

TEST_F(ReleaseCounterTest, a_mirror_that_verifies_raises_the_floor_and_one_that_does_not_is_ignored)
{
    ASSERT_EQ(record_release_counter(store, mirror, 5), RecordOutcome::Accepted);
    // The stored key is needed to build mirror records that verify, as if the mirror had got ahead
    // of the credential.
    auto credential = read_counter_credential(store, mirror);
    ASSERT_EQ(credential.lookup, CredentialLookup::Found);

    // The credential says 5 and the verified mirror 9: the higher one counts, and the state is
    // Unconfirmed as the copies differ. So 8 is refused although it exceeds the credential. An
    // equal 9 is accepted and, unlike on a confirmed floor, is written, which brings the
    // credential up to 9 and confirms the floor.
    spill(mirror, mirror_record(credential.credential.key, 9));
    expect_floor(floor(), FloorState::Unconfirmed, 9);
    EXPECT_EQ(record_release_counter(store, mirror, 8), RecordOutcome::Replayed);
    EXPECT_EQ(record_release_counter(store, mirror, 9), RecordOutcome::Accepted);
    EXPECT_TRUE(secret().ends_with(":9"));
    expect_floor(floor(), FloorState::Confirmed, 9);

    // The record claims 20, but one bit of its last byte is changed and it no longer verifies. The
    // floor stays at the credential's 9, Unconfirmed for want of a second valid copy.
    auto flipped = mirror_record(credential.credential.key, 20);
    flipped[47] = static_cast<char>(flipped[47] ^ 1);
    spill(mirror, flipped);
    expect_floor(floor(), FloorState::Unconfirmed, 9);
}

TEST_F(ReleaseCounterTest, the_older_text_mirror_counts_until_both_copies_are_rewritten)
{
    // The older mirror is plain decimal text, and the space and line break around the number are
    // tolerated. With no credential beside it, the 12 counts but is Unconfirmed.
    spill(mirror, " 12\n");
    expect_floor(floor(), FloorState::Unconfirmed, 12);
    EXPECT_EQ(record_release_counter(store, mirror, 11), RecordOutcome::Replayed);
    // A refused counter must not convert the old file; only the accepted 12 below replaces it with
    // a 48-byte record.
    EXPECT_EQ(slurp(mirror), " 12\n");
    EXPECT_EQ(record_release_counter(store, mirror, 12), RecordOutcome::Accepted);
    EXPECT_EQ(slurp(mirror).size(), 48u);
    expect_floor(floor(), FloorState::Confirmed, 12);
}

TEST_F(ReleaseCounterTest, unreadable_state_fails_and_refuses_every_counter)
{
    // State that is present but cannot be read is kept apart from no state at all: taking it for
    // Empty would let any old counter through. The first row has the size of a record but no key
    // to verify it with. "AAAA" decodes to 3 bytes, not 32; the later rows carry a key of the
    // right length, so only the extra piece or the minus sign is at fault.
    struct Case {
        char const* name;
        char const* credential; // nullptr: none
        std::string mirror;     // empty: none
    } cases[] = {
        { "record mirror without its credential", nullptr, std::string(48, 'x') },
        { "text mirror that is no number", nullptr, "twelve" },
        { "credential of another version", "v1:AAAA:1", "" },
        { "credential with a short key", "v2:AAAA:1", "" },
        { "credential with a fourth piece", "v2:AAAAAAAAAAAAAAAAAAAAAAAAAAAAAAAAAAAAAAAAAAA=:1:2", "" },
        { "credential with a signed counter", "v2:AAAAAAAAAAAAAAAAAAAAAAAAAAAAAAAAAAAAAAAAAAA=:-1", "" },
    };
    for (auto const& c : cases) {
        // Both copies go before each row, so that a row without a credential or a mirror really
        // has none.
        std::filesystem::remove_all(store.folder());
        std::filesystem::remove(mirror);
        if (c.credential) {
            ASSERT_TRUE(store.write(counter_credential_service, counter_credential_user(mirror), c.credential));
        }
        if (!c.mirror.empty())
            spill(mirror, c.mirror);
        EXPECT_EQ(floor().state, FloorState::Failed) << c.name;
        // A counter as high as 100 could not be refused as a replay of the small values above, so
        // Unavailable comes from the unreadable state.
        EXPECT_EQ(record_release_counter(store, mirror, 100), RecordOutcome::Unavailable) << c.name;
    }
    // A leading plus is accepted where the minus sign was not: "+3" reads as 3. With the mirror
    // removed, the credential stands alone and the floor is Unconfirmed.
    auto plus = "v2:AAAAAAAAAAAAAAAAAAAAAAAAAAAAAAAAAAAAAAAAAAA=:+3";
    std::filesystem::remove(mirror);
    ASSERT_TRUE(store.write(counter_credential_service, counter_credential_user(mirror), plus));
    expect_floor(floor(), FloorState::Unconfirmed, 3);
}

TEST_F(ReleaseCounterTest, a_lock_held_by_another_process_refuses_at_once)
{
    // Has to be the very path that record_release_counter() locks, or the child would hold a lock
    // that nobody else asks for.
    auto lock_path = mirror.string() + ".lock";
    // `ready` carries the child's word that it holds the lock; closing `release` in the parent is
    // the signal to let go.
    int ready[2], release[2];
    ASSERT_EQ(::pipe(ready), 0);
    ASSERT_EQ(::pipe(release), 0);
    pid_t child = ::fork();
    // The child uses only system calls and leaves through _exit, so it runs no destructors: the
    // temporary folder it shares with the parent is not removed under the parent's feet.
    if (child == 0) {
        ::close(release[1]); // Else the child's own copy keeps the release pipe from ever reaching its end.
        ::close(ready[0]);
        int fd = ::open(lock_path.c_str(), O_RDWR | O_CREAT, 0600);
        char byte = fd >= 0 && ::flock(fd, LOCK_EX) == 0 ? 'y' : 'n';
        (void)!::write(ready[1], &byte, 1);
        (void)!::read(release[0], &byte, 1);
        ::_exit(0);
    }
    ::close(ready[1]);
    ::close(release[0]);
    char byte = 0;
    // Blocks until the child has reported, so the attempt below cannot start before the lock is
    // taken.
    ASSERT_EQ(::read(ready[0], &byte, 1), 1);
    ASSERT_EQ(byte, 'y');
    ward::rt::log::Capture capture;
    // The child holds the lock until the release pipe closes: an answer before that was no wait for the lock.
    auto recorded = std::async(std::launch::async, [&] { return record_release_counter(store, mirror, 1); });
    // Sixty seconds only bound a call that hangs; a refusal at once is ready long before. The
    // answer is noted while the child still holds the lock, before the pipe is closed.
    bool const answered_while_held = recorded.wait_for(std::chrono::seconds { 60 }) == std::future_status::ready;
    ::close(release[1]); // A call that waits for the lock gets it now, and ends.
    ::waitpid(child, nullptr, 0);
    ::close(ready[0]);
    // Asserted only after the lock is released and the child has been waited for: leaving the test
    // earlier would block in the future's destructor, which waits for the call to finish.
    ASSERT_TRUE(answered_while_held) << "it waited for the other process's lock";
    EXPECT_EQ(recorded.get(), RecordOutcome::Unavailable);
    EXPECT_TRUE(capture.mentions("another process is recording the release counter; refusing this update check"));
    expect_floor(floor(), FloorState::Empty, 0);
    // The lock ended with the child's descriptor, so the same counter is accepted now, and the
    // lock file's mere existence refuses nothing.
    EXPECT_EQ(record_release_counter(store, mirror, 1), RecordOutcome::Accepted);
}
