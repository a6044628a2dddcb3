#pragma once

#include <array>
#include <compare>
#include <cstddef>
#include <cstdint>
#include <expected>
#include <functional>
#include <optional>
#include <string>
#include <string_view>
#include <fmt/format.h>

namespace ward::core {

/// A 16-byte UUID of any version, written as 36-character lowercase hyphenated text.
class Uuid {
public:
    using Bytes = std::array<std::uint8_t, 16>;

    /// The nil UUID (all bytes zero).
    constexpr Uuid() = default;
    constexpr explicit Uuid(Bytes bytes)
        : m_bytes(bytes)
    {
    }

    /// Reads the hyphenated form in either letter case, 32 digits without hyphens, the hyphenated form in braces
    /// and the URN form ("urn:uuid:..."). Anything else gives nothing.
    static std::optional<Uuid> parse(std::string_view text);
    /// As `parse`, with the reason a text is none ("invalid length: expected 32, 36, 38 or 45 characters, found
    /// 3"); nothing is trimmed and the version is not examined.
    static std::expected<Uuid, std::string> read(std::string_view text);
    /// A fresh version-7 UUID: Unix milliseconds in the first 48 bits, then random bits.
    static Uuid mint_v7();
    /// A fresh version-4 UUID: random bits apart from version and variant.
    static Uuid mint_v4();

    Bytes const& bytes() const { return m_bytes; }
    /// The high four bits of byte 6.
    std::uint8_t version() const { return static_cast<std::uint8_t>(m_bytes[6] >> 4); }
    bool is_nil() const;

    /// "0190a6b2-7c3e-7d4f-8a1b-2c3d4e5f6a7b".
    std::string text() const;

    auto operator<=>(Uuid const&) const = default;

private:
    Bytes m_bytes {};
};

/// The identity of an instance, a UUID; one minted by this program is a version-7 UUID.
class InstanceId {
public:
    constexpr InstanceId() = default;
    constexpr explicit InstanceId(Uuid uuid)
        : m_uuid(uuid)
    {
    }

    /// The read forms of `Uuid::parse`.
    static std::optional<InstanceId> parse(std::string_view text);
    /// A new version-7 identity.
    static InstanceId mint() { return InstanceId { Uuid::mint_v7() }; }

    Uuid const& uuid() const { return m_uuid; }
    Uuid::Bytes const& bytes() const { return m_uuid.bytes(); }
    std::uint8_t version() const { return m_uuid.version(); }

    /// The canonical text form used in file names, log fields and JSON.
    std::string text() const { return m_uuid.text(); }
    /// "InstanceId(<text>)".
    std::string debug_text() const;

    auto operator<=>(InstanceId const&) const = default;

private:
    Uuid m_uuid;
};

std::size_t hash_uuid_bytes(Uuid::Bytes const&);

} // namespace ward::core

template<>
struct std::hash<ward::core::Uuid> {
    std::size_t operator()(ward::core::Uuid const& uuid) const noexcept { return ward::core::hash_uuid_bytes(uuid.bytes()); }
};

template<>
struct std::hash<ward::core::InstanceId> {
    std::size_t operator()(ward::core::InstanceId const& id) const noexcept { return ward::core::hash_uuid_bytes(id.bytes()); }
};

template<>
struct fmt::formatter<ward::core::Uuid> : fmt::formatter<std::string_view> {
    template<typename FormatContext>
    auto format(ward::core::Uuid const& uuid, FormatContext& context) const
    {
        return fmt::formatter<std::string_view>::format(uuid.text(), context);
    }
};

template<>
struct fmt::formatter<ward::core::InstanceId> : fmt::formatter<std::string_view> {
    template<typename FormatContext>
    auto format(ward::core::InstanceId const& id, FormatContext& context) const
    {
        return fmt::formatter<std::string_view>::format(id.text(), context);
    }
};
