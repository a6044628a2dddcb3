/*
 * Parses, mints, prints and hashes 16-byte ids. Parsing picks the accepted form by length, strips
 * its decoration and ends in parse_digits, which builds the bytes. Both mint functions fill the
 * bytes with random data and then overwrite the fixed fields, so the random fill has to come
 * first. The output of text() can be parsed back to the same id.
 */
#include <ward/core/model/uuid.h>

#include <algorithm>
#include <chrono>
#include <sodium.h>
#include <ward/rt/text.h>

namespace ward::core {

namespace {

std::optional<Uuid> parse_digits(std::string_view digits)
{
    if (digits.size() != 32)
        return std::nullopt;
    Uuid::Bytes bytes {};
    for (std::size_t i = 0; i < 16; ++i) {
        int high = rt::hex_digit_value(digits[2 * i]);
        int low = rt::hex_digit_value(digits[2 * i + 1]);
        if (high < 0 || low < 0)
            return std::nullopt;
        // Two digits make one byte, the first being the high half: "a7" gives 10 << 4 | 7 = 167.
        bytes[i] = static_cast<std::uint8_t>(high << 4 | low);
    }
    return Uuid { bytes };
}

std::optional<Uuid> parse_hyphenated(std::string_view text)
{
    if (text.size() != 36)
        return std::nullopt;
    std::string digits;
    for (std::size_t i = 0; i < text.size(); ++i) {
        bool hyphen_place = i == 8 || i == 13 || i == 18 || i == 23;
        // One comparison catches both faults, a hyphen missing from its place and a hyphen
        // anywhere else. What passes leaves 36 - 4 = 32 characters for parse_digits.
        if (hyphen_place != (text[i] == '-'))
            return std::nullopt;
        if (!hyphen_place)
            digits += text[i];
    }
    return parse_digits(digits);
}

} // namespace

std::optional<Uuid> Uuid::parse(std::string_view text)
{
    if (text.size() == 32)
        return parse_digits(text);
    if (text.size() == 36)
        return parse_hyphenated(text);
    // The longer forms wrap the 36-character one: 38 is two braces around it, and 45 is the nine
    // characters of "urn:uuid:" before it.
    if (text.size() == 38 && text.front() == '{' && text.back() == '}')
        return parse_hyphenated(text.substr(1, 36));
    if (text.size() == 45 && rt::starts_with_ignoring_ascii_case(text, "urn:uuid:"))
        return parse_hyphenated(text.substr(9));
    return std::nullopt;
}

Uuid Uuid::mint_v7()
{
    // NB: sodium_init is idempotent and thread-safe; it picks the system's random source once.
    [[maybe_unused]] static int const sodium_ready = sodium_init();
    Bytes bytes {};
    randombytes_buf(bytes.data(), bytes.size());
    auto now = std::chrono::system_clock::now().time_since_epoch();
    auto millis = static_cast<std::uint64_t>(std::chrono::duration_cast<std::chrono::milliseconds>(now).count());
    // Stores the low 48 bits of the millisecond clock, highest byte first (shifts 40 down to 0),
    // so ids from a later millisecond sort after earlier ones as long as the clock does not step
    // back.
    for (int i = 0; i < 6; ++i)
        bytes[static_cast<std::size_t>(i)] = static_cast<std::uint8_t>(millis >> (8 * (5 - i)));
    // The high half becomes version 7 and the low half stays random: 0x3c turns into 0x7c.
    bytes[6] = static_cast<std::uint8_t>(0x70 | (bytes[6] & 0x0f));
    // The top two bits become the variant 10, and six random bits remain: 0xff turns into 0xbf.
    bytes[8] = static_cast<std::uint8_t>(0x80 | (bytes[8] & 0x3f));
    return Uuid { bytes };
}

Uuid Uuid::mint_v4()
{
    [[maybe_unused]] static int const sodium_ready = sodium_init();
    Bytes bytes {};
    randombytes_buf(bytes.data(), bytes.size());
    bytes[6] = static_cast<std::uint8_t>(0x40 | (bytes[6] & 0x0f));
    bytes[8] = static_cast<std::uint8_t>(0x80 | (bytes[8] & 0x3f));
    return Uuid { bytes };
}

bool Uuid::is_nil() const
{
    return std::all_of(m_bytes.begin(), m_bytes.end(), [](std::uint8_t b) { return b == 0; });
}

std::string Uuid::text() const
{
    static constexpr char digits[] = "0123456789abcdef";
    std::string text;
    text.reserve(36);
    for (std::size_t i = 0; i < 16; ++i) {
        // The hyphen goes in before bytes 4, 6, 8 and 10, which gives digit groups of 8, 4, 4, 4
        // and 12.
        if (i == 4 || i == 6 || i == 8 || i == 10)
            text += '-';
        text += digits[m_bytes[i] >> 4];
        text += digits[m_bytes[i] & 0x0f];
    }
    return text;
}

std::optional<InstanceId> InstanceId::parse(std::string_view text)
{
    auto uuid = Uuid::parse(text);
    if (!uuid)
        return std::nullopt;
    return InstanceId { *uuid };
}

std::string InstanceId::debug_text() const
{
    return "InstanceId(" + text() + ")";
}

std::size_t hash_uuid_bytes(Uuid::Bytes const& bytes)
{
    // FNV-1a over the 16 bytes.
    std::uint64_t hash = 14695981039346656037ull;
    // The multiplication is meant to wrap at 64 bits, which is well defined for an unsigned type.
    for (auto b : bytes) {
        hash ^= b;
        hash *= 1099511628211ull;
    }
    return static_cast<std::size_t>(hash);
}

} // namespace ward::core
