// The signature check of a staged file through its held descriptor: the release key's minisign signature over
// the file's bytes decides the verdict, and the report carries what the signature and the key say.

#include <fcntl.h>
#include <gtest/gtest.h>
#include <hostwarden/release_trust/credential_store.h>
#include <hostwarden/release_trust/file_signature.h>
#include <unistd.h>
#include <ward/tansy/minisign.h>
#include <ward/testing/minisign_keys.h>
#include <ward/testing/temp_dir.h>

using namespace hostwarden::release_trust;
using ward::testing::MinisignForm;
using ward::testing::MinisignKeys;

namespace {

std::string const installer_bytes(200000, 'i'); // More than one read's worth.

// Keeps the descriptor open for the scope of one check and closes it at the end. A failed open
// leaves a negative fd, which the table loop asserts against before using it.
struct OpenFile {
    int fd;
    explicit OpenFile(std::filesystem::path const& path) : fd(::open(path.c_str(), O_RDONLY | O_CLOEXEC)) { }
    ~OpenFile() { ::close(fd); }
};

} // namespace

TEST(InspectFileSignature, the_release_signature_over_the_held_file_decides)
{
    MinisignKeys keys;
    MinisignKeys other;
    ward::testing::TempDir dir;
    auto path = dir / "installer.tar.gz";
    ward::testing::spill(path, installer_bytes);
    auto changed = installer_bytes;
    // The length stays the same and the changed byte lies far into the file, so only a check that
    // covers the later bytes can notice the difference.
    changed[123456] = 'j';
    ward::testing::spill(dir / "changed", changed);
    // A signature that can be read but does not verify still reports its algorithm, yet not its
    // time stamp: the changed file and the other key's signature both expect "blake2b-512" and
    // false. Garbage in place of a signature is SignatureInvalid with no algorithm, while a key
    // that cannot be used gives Failed, as no verdict on the file could be reached.
    struct Case {
        char const* name;
        std::filesystem::path file;
        std::string signature;
        std::string key;
        FileSignatureVerdict verdict;
        bool time_stamped;
        char const* algorithm; // nullptr: none
    } cases[] = {
        { "prehashed, time-stamped", path, keys.sign(installer_bytes), keys.public_key(), FileSignatureVerdict::Trusted, true, "blake2b-512" },
        { "legacy, no time stamp", path, keys.sign(installer_bytes, MinisignForm::Legacy, "release 2.0.0"), keys.public_key(), FileSignatureVerdict::Trusted, false, "ed25519-legacy" },
        { "a changed byte", dir / "changed", keys.sign(installer_bytes), keys.public_key(), FileSignatureVerdict::SignatureInvalid, false, "blake2b-512" },
        { "another key's signature", path, other.sign(installer_bytes), keys.public_key(), FileSignatureVerdict::SignatureInvalid, false, "blake2b-512" },
        { "an unreadable signature", path, "garbage !", keys.public_key(), FileSignatureVerdict::SignatureInvalid, false, nullptr },
        { "an unusable key", path, keys.sign(installer_bytes), "not a key!", FileSignatureVerdict::Failed, false, nullptr },
    };
    for (auto const& c : cases) {
        OpenFile file { c.file };
        ASSERT_GE(file.fd, 0);
        ASSERT_EQ(::lseek(file.fd, 1000, SEEK_SET), 1000); // The descriptor's position does not matter.
        auto report = inspect_file_signature(file.fd, c.signature, c.key);
        // Compared by name so that a failure prints the verdicts as words.
        EXPECT_EQ(verdict_name(report.verdict), verdict_name(c.verdict)) << c.name;
        EXPECT_EQ(report.trusted, c.verdict == FileSignatureVerdict::Trusted) << c.name;
        // The two flags are expected to agree in every row, so neither may be set for a signature
        // that did not verify.
        EXPECT_EQ(report.signature_valid, report.trusted) << c.name;
        EXPECT_EQ(report.time_stamped, c.time_stamped) << c.name;
        // A missing algorithm becomes "none" on both sides, which lets nullptr rows share the
        // comparison and keeps std::string from being built from a null pointer.
        EXPECT_EQ(report.digest_algorithm.value_or("none"), c.algorithm ? c.algorithm : "none") << c.name;
        EXPECT_TRUE(report.key_usages.empty());
    }
    OpenFile file { path };
    auto report = inspect_file_signature(file.fd, keys.sign(installer_bytes), keys.public_key());
    auto key = ward::tansy::read_public_key(keys.public_key());
    ASSERT_TRUE(key);
    // The digest is taken over the decoded key bytes, not over the text form of the public key, so
    // the key has to be read first.
    auto expected = sha256_hex(std::string(reinterpret_cast<char const*>(key->key.data()), key->key.size()));
    // Leaf and root carry the same digest because a minisign signature is checked against one bare
    // key, with no certificate chain between the two.
    EXPECT_EQ(report.leaf_key_digest, expected);
    EXPECT_EQ(report.root_key_digest, expected);
    EXPECT_EQ(report.status, "Verified");
}
