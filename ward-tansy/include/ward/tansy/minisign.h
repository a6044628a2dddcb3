#pragma once

// minisign signatures over Ed25519 (libsodium): the public key and signature texts as minisign writes them (or
// their standard Base64), the legacy form "Ed" over the bytes and the prehashed form "ED" over their BLAKE2b-512
// digest, and the global signature over the signature and its trusted comment. Pure: no files, no state.

#include <array>
#include <cstdint>
#include <expected>
#include <span>
#include <string>
#include <string_view>
#include <vector>

namespace ward::tansy {

/// The result of one check, in the order the inputs are examined.
enum class MinisignOutcome { KeyUnreadable, KeyMalformed, SignatureUnreadable, SignatureMalformed, Mismatch, Verified };

std::string_view outcome_name(MinisignOutcome);

enum class SignatureAlgorithm { Legacy, Prehashed };

/// A minisign public key: its 8-byte key id and the 32-byte Ed25519 key.
struct MinisignPublicKey {
    std::array<std::uint8_t, 8> key_id {};
    std::array<std::uint8_t, 32> key {};
};

/// A minisign signature file, parsed.
struct MinisignSignature {
    SignatureAlgorithm algorithm { SignatureAlgorithm::Prehashed };
    std::array<std::uint8_t, 8> key_id {};
    std::array<std::uint8_t, 64> signature {};
    std::string trusted_comment;
    std::array<std::uint8_t, 64> global_signature {};
};

/// The public key text (Base64 of a minisign .pub file, white space around it ignored): the key, or
/// KeyUnreadable / KeyMalformed.
std::expected<MinisignPublicKey, MinisignOutcome> read_public_key(std::string_view base64_text);

/// A signature text as served: the raw .minisig file, or its standard Base64. Fails with SignatureUnreadable or
/// SignatureMalformed.
std::expected<MinisignSignature, MinisignOutcome> read_signature(std::string_view text);

/// Verifies one signature over a document that arrives in chunks (a file read through its descriptor). The
/// prehashed form hashes as it goes; the legacy form signs the bytes themselves, so it keeps them.
class MinisignVerifier {
public:
    MinisignVerifier(MinisignPublicKey key, MinisignSignature signature);
    ~MinisignVerifier();
    MinisignVerifier(MinisignVerifier const&) = delete;
    MinisignVerifier& operator=(MinisignVerifier const&) = delete;

    void update(std::span<std::uint8_t const> chunk);
    /// Verified or Mismatch (another key id, a changed document, a changed trusted comment).
    MinisignOutcome finish();

private:
    MinisignPublicKey m_key;
    MinisignSignature m_signature;
    std::vector<std::uint8_t> m_bytes;
    alignas(64) std::array<unsigned char, 384> m_state {};
};

/// Checks a whole document against the public key text and the signature text.
MinisignOutcome verify_minisign(std::string_view public_key_text, std::string_view document, std::string_view signature_text);

} // namespace ward::tansy
