#pragma once

// Game saves as the server writes them: `Level.sav` and every player `.sav` is a 12-byte header (the inflated and
// deflated sizes, "PlZ" and a save type) followed by one zlib stream of the save's records. The records here are
// save-like: property type tags and names between random GUIDs and floats. Deflate finds nothing to take in such a
// file; tests and benchmarks use it as the world a real backup meets.

#include <cstdint>
#include <random>
#include <string>
#include <string_view>
#include <zlib.h>

namespace ward::testing {

/// `length` bytes of save-like records, the same for the same seed.
inline std::string save_records(std::size_t length, std::uint64_t seed)
{
    static constexpr std::string_view tags[] = { "StructProperty", "ArrayProperty", "FloatProperty", "IntProperty", "NameProperty", "Guid", "Vector" };
    static constexpr std::string_view names[] = { "Lamball", "Cattiva", "Chikipi", "Foxparks", "Depresso", "Anubis", "Jetragon", "PlayerUId", "InstanceId" };
    std::mt19937_64 random { seed };
    std::string bytes;
    bytes.reserve(length + 64);
    while (bytes.size() < length) {
        bytes += tags[random() % std::size(tags)];
        bytes += '\0';
        bytes += names[random() % std::size(names)];
        bytes += '\0';
        for (int i = 0; i < 2; ++i) {
            std::uint64_t guid = random();
            bytes.append(reinterpret_cast<char const*>(&guid), sizeof guid);
        }
        for (int i = 0; i < 3; ++i) {
            float value = static_cast<float>(random() % 100000) / 7.0f;
            bytes.append(reinterpret_cast<char const*>(&value), sizeof value);
        }
    }
    bytes.resize(length);
    return bytes;
}

/// The save file of `records`: the header and one zlib stream at zlib's default level.
inline std::string packed_save(std::string_view records)
{
    uLongf deflated = compressBound(static_cast<uLong>(records.size()));
    std::string file(12 + deflated, '\0');
    compress2(reinterpret_cast<Bytef*>(file.data() + 12), &deflated, reinterpret_cast<Bytef const*>(records.data()), static_cast<uLong>(records.size()),
              Z_DEFAULT_COMPRESSION);
    file.resize(12 + deflated);
    auto put32 = [&file](std::size_t at, std::uint32_t value) {
        for (int i = 0; i < 4; ++i)
            file[at + i] = static_cast<char>((value >> (8 * i)) & 0xff);
    };
    put32(0, static_cast<std::uint32_t>(records.size()));
    put32(4, static_cast<std::uint32_t>(deflated));
    file.replace(8, 4, "PlZ1");
    return file;
}

} // namespace ward::testing
