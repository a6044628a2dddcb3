#pragma once

// The CRC-32 of ZIP (and zlib), by ISA-L: it uses the CPU's 512-bit carry-less multiplies where it has them, picked
// at run time, and runs at about 25-30 GB/s on one core here against libdeflate's 12. A backup takes it twice over
// every byte (creation and the read-back), and restore once over each small member.

#include <cstdint>
#include <isa-l/crc.h>
#include <span>

namespace ward::core::backup {

/// `crc` carried on over `bytes`: `crc32_of(b, crc32_of(a))` is the CRC-32 of a then b.
inline std::uint32_t crc32_of(std::span<unsigned char const> bytes, std::uint32_t crc = 0)
{
    return crc32_gzip_refl(crc, bytes.data(), bytes.size());
}

} // namespace ward::core::backup
