#pragma once

// SHA-256 of large data (archive members, downloads, plug-in files) through OpenSSL's EVP interface, which uses the
// CPU's SHA extensions where it has them: several times libsodium's portable code. libsodium keeps the signatures.
// One object digests one stream, fed in chunks of any size; it is movable, not copyable, and used by one thread at
// a time.

#include <array>
#include <cstddef>
#include <span>
#include <string>
#include <string_view>
#include <ward/core/error/core_error.h>

struct evp_md_ctx_st;

namespace ward::core {

/// A streaming SHA-256 digest.
class Sha256 {
public:
    static constexpr std::size_t digest_bytes = 32;
    using Digest = std::array<unsigned char, digest_bytes>;

    /// A fresh digest, or OpenSSL's failure to start one (no memory, or no provider offering SHA-256).
    static CoreErrorOr<Sha256> create();

    Sha256(Sha256&& other) noexcept;
    Sha256& operator=(Sha256&& other) noexcept;
    Sha256(Sha256 const&) = delete;
    Sha256& operator=(Sha256 const&) = delete;
    ~Sha256();

    /// Adds the bytes to the digest.
    CoreErrorOr<void> update(std::span<unsigned char const> bytes);
    CoreErrorOr<void> update(std::string_view bytes);
    /// The digest of everything added; the object is spent afterwards.
    CoreErrorOr<Digest> finish();
    /// `finish` as 64 lower-case hex digits.
    CoreErrorOr<std::string> finish_hex();

private:
    explicit Sha256(evp_md_ctx_st* context) : m_context(context) { }
    evp_md_ctx_st* m_context { nullptr };
};

/// The 64 lower-case hex digits of a digest.
std::string lower_hex(Sha256::Digest const& digest);

/// The SHA-256 of one buffer, as lower-case hex.
CoreErrorOr<std::string> sha256_hex_of(std::span<unsigned char const> bytes);

} // namespace ward::core
