#pragma once

// The SHA-256 that backup creation records for each member in the manifest; the one place creation hashes.

#include <cstddef>
#include <string>
#include <sodium.h>

namespace ward::core::backup {

class CreationDigest {
public:
    CreationDigest() { crypto_hash_sha256_init(&m_state); }
    void update(unsigned char const* data, std::size_t length) { crypto_hash_sha256_update(&m_state, data, length); }
    /// The 64 lower-case hex digits of the digest; the object is spent afterwards.
    std::string finish_hex()
    {
        unsigned char sum[crypto_hash_sha256_BYTES];
        crypto_hash_sha256_final(&m_state, sum);
        static constexpr char digits[] = "0123456789abcdef";
        std::string out;
        out.reserve(sizeof sum * 2);
        for (unsigned char b : sum) {
            out += digits[b >> 4];
            out += digits[b & 0xf];
        }
        return out;
    }

private:
    crypto_hash_sha256_state m_state;
};

} // namespace ward::core::backup
