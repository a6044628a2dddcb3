/*
 * Reads minisign public keys and signatures from text and checks Ed25519 signatures with
 * libsodium. Key and signature text are decoded first; a verifier then takes the document in
 * chunks through update and gives its verdict through finish. For a prehashed signature the chunks
 * feed a running BLAKE2b state, for a legacy one they are collected in memory. Text that cannot be
 * read has outcomes of its own, while a wrong key id, document signature or comment signature all
 * end as Mismatch.
 */
#include <cstring>
#include <mutex>
#include <sodium.h>
#include <ward/rt/utf8.h>
#include <ward/tansy/minisign.h>

namespace ward::tansy {

namespace {

// The verifier keeps the hash state in its own m_state bytes and casts them to this type, so a
// libsodium whose state outgrew 384 bytes has to stop the build.
static_assert(sizeof(crypto_generichash_state) <= 384);

void ensure_sodium()
{
    // Verifiers may be built on several threads; call_once lets one of them initialise libsodium
    // while the others wait.
    static std::once_flag once;
    // NB: sodium_init only fails when no randomness source exists; verification itself does not need one.
    std::call_once(once, [] {
        if (sodium_init() < 0)
            return;
    });
}

std::string_view trim(std::string_view text) { return rt::utf8::trim_white_space(text); }

// Standard Base64 with padding; the whole text must be consumed.
std::optional<std::vector<std::uint8_t>> from_base64(std::string_view text)
{
    // Four characters decode to at most three bytes, and the extra three cover a tail shorter than
    // four. The 100 characters of a 74-byte signature body get 78 bytes here, cut to 74 by the
    // resize.
    std::vector<std::uint8_t> out(text.size() / 4 * 3 + 3);
    std::size_t length = 0;
    char const* end = nullptr;
    // Given an end pointer, libsodium stops at the first foreign character and still reports
    // success. Comparing end with the end of the text is what refuses "QUJD!", which would
    // otherwise decode as "ABC".
    if (sodium_base642bin(out.data(), out.size(), text.data(), text.size(), nullptr, &length, &end, sodium_base64_VARIANT_ORIGINAL) != 0
        || end != text.data() + text.size())
        return std::nullopt;
    out.resize(length);
    return out;
}

bool is_utf8(std::string_view bytes) { return rt::utf8::valid_prefix_length(bytes) == bytes.size(); }

// The views point into the caller's text, which must outlive them. "a\r\n\n" gives the single line
// "a"; blank lines before or between others are kept and count.
std::vector<std::string_view> lines_of(std::string_view text)
{
    std::vector<std::string_view> lines;
    while (!text.empty()) {
        auto end = text.find('\n');
        auto line = text.substr(0, end);
        if (line.ends_with('\r'))
            line.remove_suffix(1);
        lines.push_back(line);
        // The last line may lack a newline. Without this break, npos + 1 would wrap to 0, nothing
        // would be removed and the loop would not end.
        if (end == std::string_view::npos)
            break;
        text.remove_prefix(end + 1);
    }
    while (!lines.empty() && lines.back().empty())
        lines.pop_back();
    return lines;
}

constexpr std::string_view untrusted_prefix = "untrusted comment:";
// The space belongs to this prefix: the comment is stored without it, and the global signature is
// checked over exactly those stored bytes.
constexpr std::string_view trusted_prefix = "trusted comment: ";

// Expects four lines: untrusted comment, signature body, trusted comment, global signature. The
// body's 74 bytes are 2 for the algorithm, 8 for the key id and 64 for the signature, which gives
// the offsets of the copies below.
std::optional<MinisignSignature> parse_signature(std::string_view text)
{
    auto lines = lines_of(text);
    if (lines.size() != 4 || !lines[0].starts_with(untrusted_prefix) || !lines[2].starts_with(trusted_prefix))
        return std::nullopt;
    auto body = from_base64(lines[1]);
    auto global = from_base64(lines[3]);
    if (!body || body->size() != 74 || !global || global->size() != 64)
        return std::nullopt;
    MinisignSignature signature;
    // "Ed" signs the document itself, "ED" its BLAKE2b digest; only the case of the second letter
    // differs, and it decides how update and finish work.
    if ((*body)[0] == 'E' && (*body)[1] == 'd')
        signature.algorithm = SignatureAlgorithm::Legacy;
    else if ((*body)[0] == 'E' && (*body)[1] == 'D')
        signature.algorithm = SignatureAlgorithm::Prehashed;
    else
        return std::nullopt;
    std::memcpy(signature.key_id.data(), body->data() + 2, 8);
    std::memcpy(signature.signature.data(), body->data() + 10, 64);
    signature.trusted_comment = std::string { lines[2].substr(trusted_prefix.size()) };
    std::memcpy(signature.global_signature.data(), global->data(), 64);
    return signature;
}

} // namespace

std::string_view outcome_name(MinisignOutcome outcome)
{
    switch (outcome) {
    case MinisignOutcome::KeyUnreadable: return "KeyUnreadable";
    case MinisignOutcome::KeyMalformed: return "KeyMalformed";
    case MinisignOutcome::SignatureUnreadable: return "SignatureUnreadable";
    case MinisignOutcome::SignatureMalformed: return "SignatureMalformed";
    case MinisignOutcome::Mismatch: return "Mismatch";
    case MinisignOutcome::Verified: return "Verified";
    }
    // Reached only by a value that is none of the enumerators.
    return "Mismatch";
}

// Two layers of Base64: the outer one wraps the text of the key file, the inner one is the key
// line itself. Failure in the outer layer is KeyUnreadable, wrong content inside it KeyMalformed.
std::expected<MinisignPublicKey, MinisignOutcome> read_public_key(std::string_view base64_text)
{
    auto decoded = from_base64(trim(base64_text));
    if (!decoded)
        return std::unexpected(MinisignOutcome::KeyUnreadable);
    std::string_view text { reinterpret_cast<char const*>(decoded->data()), decoded->size() };
    if (!is_utf8(text))
        return std::unexpected(MinisignOutcome::KeyUnreadable);
    // The .pub file: an untrusted comment line, then the key line. The key line alone is accepted too.
    auto lines = lines_of(text);
    if (!lines.empty() && lines[0].starts_with(untrusted_prefix))
        lines.erase(lines.begin());
    if (lines.size() != 1)
        return std::unexpected(MinisignOutcome::KeyMalformed);
    // 42 bytes: 2 for the algorithm, 8 for the key id, 32 for the Ed25519 key. The key says "Ed"
    // for both kinds of signature; prehashing is chosen by the signature alone.
    auto key = from_base64(trim(lines[0]));
    if (!key || key->size() != 42 || (*key)[0] != 'E' || (*key)[1] != 'd')
        return std::unexpected(MinisignOutcome::KeyMalformed);
    MinisignPublicKey out;
    std::memcpy(out.key_id.data(), key->data() + 2, 8);
    std::memcpy(out.key.data(), key->data() + 10, 32);
    return out;
}

std::expected<MinisignSignature, MinisignOutcome> read_signature(std::string_view text)
{
    // Plain signature text is tried first, then the same text wrapped in Base64. Plain text with a
    // fault falls through to the decoder, which stops at the blank in its comment line, so it is
    // reported as SignatureUnreadable and not as malformed.
    if (auto raw = parse_signature(text))
        return *raw;
    auto decoded = from_base64(trim(text));
    if (!decoded)
        return std::unexpected(MinisignOutcome::SignatureUnreadable);
    std::string_view inner { reinterpret_cast<char const*>(decoded->data()), decoded->size() };
    if (!is_utf8(inner))
        return std::unexpected(MinisignOutcome::SignatureUnreadable);
    if (auto parsed = parse_signature(inner))
        return *parsed;
    return std::unexpected(MinisignOutcome::SignatureMalformed);
}

MinisignVerifier::MinisignVerifier(MinisignPublicKey key, MinisignSignature signature)
    : m_key(key)
    , m_signature(std::move(signature))
{
    ensure_sodium();
    // No key and a 64-byte digest; finish must ask for the same length. A legacy signature leaves
    // the state unused.
    if (m_signature.algorithm == SignatureAlgorithm::Prehashed)
        crypto_generichash_init(reinterpret_cast<crypto_generichash_state*>(m_state.data()), nullptr, 0, crypto_generichash_BYTES_MAX);
}

// sodium_memzero is not optimised away, as a plain memset on a dying object may be.
MinisignVerifier::~MinisignVerifier() { sodium_memzero(m_state.data(), m_state.size()); }

void MinisignVerifier::update(std::span<std::uint8_t const> chunk)
{
    // How the document is cut into chunks does not change the result. The legacy branch holds the
    // whole document in memory, because the one-shot Ed25519 check needs all of the message at
    // once.
    if (m_signature.algorithm == SignatureAlgorithm::Prehashed)
        crypto_generichash_update(reinterpret_cast<crypto_generichash_state*>(m_state.data()), chunk.data(), chunk.size());
    else
        m_bytes.insert(m_bytes.end(), chunk.begin(), chunk.end());
}

// Call it once, after the last update, since taking the digest ends the hash state. Verified needs
// all three checks to pass: key id, document signature, comment signature.
MinisignOutcome MinisignVerifier::finish()
{
    if (m_signature.key_id != m_key.key_id)
        return MinisignOutcome::Mismatch;
    bool document_ok = false;
    if (m_signature.algorithm == SignatureAlgorithm::Prehashed) {
        std::array<std::uint8_t, crypto_generichash_BYTES_MAX> digest {};
        crypto_generichash_final(reinterpret_cast<crypto_generichash_state*>(m_state.data()), digest.data(), digest.size());
        document_ok = crypto_sign_verify_detached(m_signature.signature.data(), digest.data(), digest.size(), m_key.key.data()) == 0;
    } else {
        document_ok = crypto_sign_verify_detached(m_signature.signature.data(), m_bytes.data(), m_bytes.size(), m_key.key.data()) == 0;
    }
    if (!document_ok)
        return MinisignOutcome::Mismatch;
    // The trusted comment is vouched for by the global signature over the signature and the comment.
    std::vector<std::uint8_t> global(m_signature.signature.begin(), m_signature.signature.end());
    // The signed message is the 64 signature bytes followed by the comment, so a comment of 10
    // bytes makes 74. This ties the comment to this very signature; one copied from another
    // signature fails.
    global.insert(global.end(), m_signature.trusted_comment.begin(), m_signature.trusted_comment.end());
    if (crypto_sign_verify_detached(m_signature.global_signature.data(), global.data(), global.size(), m_key.key.data()) != 0)
        return MinisignOutcome::Mismatch;
    return MinisignOutcome::Verified;
}

// The key is read before the signature, so when both are bad the caller gets the key's outcome.
MinisignOutcome verify_minisign(std::string_view public_key_text, std::string_view document, std::string_view signature_text)
{
    auto key = read_public_key(public_key_text);
    if (!key)
        return key.error();
    auto signature = read_signature(signature_text);
    if (!signature)
        return signature.error();
    MinisignVerifier verifier { *key, std::move(*signature) };
    verifier.update({ reinterpret_cast<std::uint8_t const*>(document.data()), document.size() });
    return verifier.finish();
}

} // namespace ward::tansy
