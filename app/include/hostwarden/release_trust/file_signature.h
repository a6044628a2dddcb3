#pragma once

// The code-signature check of a staged file. This platform has no Authenticode: the release key's minisign
// signature over the file (the one the signed manifest names) is verified again over the bytes read through
// the file's held descriptor, and the report is filled from what that signature and key carry. Blocking: run on
// the blocking pool.

#include <optional>
#include <string>
#include <string_view>
#include <vector>

namespace hostwarden::release_trust {

enum class FileSignatureVerdict { Trusted, SignatureInvalid, Revoked, Untrusted, Failed };

std::string_view verdict_name(FileSignatureVerdict);

/// What the installer verification compares against its pins and the release catalog.
struct FileSignatureReport {
    std::vector<std::string> key_usages; // Always empty: a minisign key has none.
    std::string status;                  // The minisign outcome's name ("Verified", "Mismatch" …).
    std::optional<std::string> leaf_key_digest;  // SHA-256 hex of the 32-byte public key.
    std::optional<std::string> digest_algorithm; // "blake2b-512" (prehashed) or "ed25519-legacy".
    std::optional<std::string> root_key_digest;  // The same key: the chain is one key long.
    bool signature_valid { false };
    bool trusted { false };
    /// The verified trusted comment starts with "timestamp:" and a digit.
    bool time_stamped { false };
    FileSignatureVerdict verdict { FileSignatureVerdict::Failed };
};

/// Reads the whole file from offset 0 through `fd` (its position is left alone) and verifies `signature` over it
/// with the public key text. Never fails as a whole: a missing piece leaves its field empty.
FileSignatureReport inspect_file_signature(int fd, std::string_view signature, std::string_view public_key);

} // namespace hostwarden::release_trust
