#pragma once

// The SHA-256 that backup creation records for each member in the manifest; the one place creation hashes. A
// failure of the hasher is kept and answered by `finish_hex`, so the block loops feed it without a check each.

#include <cstddef>
#include <optional>
#include <span>
#include <string>
#include <ward/core/error/core_error.h>
#include <ward/core/hash/sha256.h>

namespace ward::core::backup {

class CreationDigest {
public:
    CreationDigest() : m_digest(Sha256::create()) { }
    void update(unsigned char const* data, std::size_t length)
    {
        if (!m_digest || m_failure)
            return;
        if (auto added = m_digest->update(std::span<unsigned char const>(data, length)); !added)
            m_failure = std::move(added).error();
    }
    /// The 64 lower-case hex digits of the digest; the object is spent afterwards.
    CoreErrorOr<std::string> finish_hex()
    {
        if (!m_digest)
            return fail(m_digest.error());
        if (m_failure)
            return fail(*m_failure);
        return m_digest->finish_hex();
    }

private:
    CoreErrorOr<Sha256> m_digest;
    std::optional<CoreError> m_failure;
};

} // namespace ward::core::backup
