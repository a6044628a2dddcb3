/*
 * Checks an open file against a minisign signature and a public key, and reports the outcome.
 * inspect_file_signature reads the key, then the signature text, then streams the file through the
 * verifier; each stage that fails returns the report as filled so far. The key digest is therefore
 * present even when the signature is bad.
 */
#include <cerrno>
#include <hostwarden/release_trust/credential_store.h>
#include <hostwarden/release_trust/file_signature.h>
#include <unistd.h>
#include <ward/tansy/minisign.h>

namespace hostwarden::release_trust {

namespace {

namespace tansy = ward::tansy;

bool timestamped(std::string_view comment)
{
    // At least one digit must follow the prefix: "timestamp:1" passes, "timestamp:" and
    // "timestamp:x" do not.
    constexpr std::string_view prefix = "timestamp:";
    return comment.starts_with(prefix) && comment.size() > prefix.size() && comment[prefix.size()] >= '0' && comment[prefix.size()] <= '9';
}

} // namespace

std::string_view verdict_name(FileSignatureVerdict verdict)
{
    switch (verdict) {
    case FileSignatureVerdict::Trusted: return "Trusted";
    case FileSignatureVerdict::SignatureInvalid: return "SignatureInvalid";
    case FileSignatureVerdict::Revoked: return "Revoked";
    case FileSignatureVerdict::Untrusted: return "Untrusted";
    case FileSignatureVerdict::Failed: return "Failed";
    }
    // Reached only by a value outside the enumerators.
    return "Failed";
}

FileSignatureReport inspect_file_signature(int fd, std::string_view signature_text, std::string_view public_key)
{
    FileSignatureReport report;
    auto key = tansy::read_public_key(public_key);
    if (!key) {
        report.status = tansy::outcome_name(key.error());
        return report; // An unusable key says nothing about the file.
    }
    std::string key_bytes(reinterpret_cast<char const*>(key->key.data()), key->key.size());
    report.leaf_key_digest = sha256_hex(key_bytes);
    // Minisign has no certificate chain, so the one key fills both fields.
    report.root_key_digest = report.leaf_key_digest;
    auto signature = tansy::read_signature(signature_text);
    if (!signature) {
        report.status = tansy::outcome_name(signature.error());
        report.verdict = FileSignatureVerdict::SignatureInvalid;
        return report;
    }
    report.digest_algorithm = signature->algorithm == tansy::SignatureAlgorithm::Prehashed ? "blake2b-512" : "ed25519-legacy";
    // Taken here because the next line moves the signature away.
    auto comment = signature->trusted_comment;
    tansy::MinisignVerifier verifier { *key, std::move(*signature) };
    std::vector<std::uint8_t> buffer(65536);
    off_t offset = 0;
    while (true) {
        // pread takes its own offset, so the whole file is read wherever the descriptor stands,
        // and that position stays unchanged.
        auto n = ::pread(fd, buffer.data(), buffer.size(), offset);
        // The offset has not moved, so an interrupted read is repeated at the same place.
        if (n < 0 && errno == EINTR)
            continue;
        if (n < 0) {
            report.status = "Unreadable";
            return report; // Failed: the file could not be read, so nothing is known of it.
        }
        if (n == 0)
            break;
        verifier.update({ buffer.data(), static_cast<std::size_t>(n) });
        // Advances by what was really read, so short reads leave no gap: 150000 bytes may come as
        // 65536, 65536 and 18928, then 0 ends the loop.
        offset += n;
    }
    auto outcome = verifier.finish();
    report.status = tansy::outcome_name(outcome);
    if (outcome != tansy::MinisignOutcome::Verified) {
        report.verdict = FileSignatureVerdict::SignatureInvalid;
        return report;
    }
    report.verdict = FileSignatureVerdict::Trusted;
    report.signature_valid = report.trusted = true;
    // The comment counts only now, since the signature covers it and has verified.
    report.time_stamped = timestamped(comment);
    return report;
}

} // namespace hostwarden::release_trust
