#pragma once

// The crash report: one JSON document per pending file. Written compact with its twelve keys in wire order; read
// back strictly (only those keys, required ones present, each of its type) before it is sent.

#include <cstdint>
#include <optional>
#include <string>
#include <string_view>
#include <ward/rt/error.h>

namespace hostwarden::reporter {

inline constexpr std::string_view reporter_log_target = "hostwarden_lib::reporter";
inline constexpr std::size_t message_limit = 4096;
inline constexpr std::size_t log_tail_limit = 65536;
inline constexpr std::size_t os_version_limit = 64;

/// One report, in wire order.
struct CrashReport {
    std::uint32_t schema { 1 };
    std::string app_version;
    std::string channel { "stable" };
    std::string os { "linux" };
    std::string os_version { "unknown" };
    std::string arch { "x86_64" };
    std::string kind { "panic" };
    std::string message;
    std::optional<std::string> context;
    std::optional<std::string> log_tail;
    std::optional<std::string> install_id;
    std::string reported_at;
};

/// Appends `text` as a JSON string (quotes, standard escaping) to any buffer with `push_back(char)`; allocates
/// nothing itself, so the signal path can render into a fixed buffer.
template<typename Buffer>
void append_json_string(Buffer& out, std::string_view text)
{
    constexpr char hex[] = "0123456789abcdef";
    out.push_back('"');
    for (char const c : text) {
        auto const byte = static_cast<unsigned char>(c);
        switch (c) {
        case '"': out.push_back('\\'); out.push_back('"'); break;
        case '\\': out.push_back('\\'); out.push_back('\\'); break;
        case '\n': out.push_back('\\'); out.push_back('n'); break;
        case '\r': out.push_back('\\'); out.push_back('r'); break;
        case '\t': out.push_back('\\'); out.push_back('t'); break;
        case '\b': out.push_back('\\'); out.push_back('b'); break;
        case '\f': out.push_back('\\'); out.push_back('f'); break;
        default:
            if (byte < 0x20) {
                for (char const e : { '\\', 'u', '0', '0', hex[byte >> 4], hex[byte & 0xF] })
                    out.push_back(e);
            } else {
                out.push_back(c);
            }
        }
    }
    out.push_back('"');
}

template<typename Buffer>
void append_raw(Buffer& out, std::string_view text)
{
    for (char const c : text)
        out.push_back(c);
}

/// The written form: compact JSON, keys in wire order, no trailing newline.
std::string render_crash_report(CrashReport const&);

/// The read form: anything but a report by the read rules is an error saying why.
ward::rt::ErrorOr<CrashReport> read_crash_report(std::string_view bytes);

/// "YYYY-MM-DDTHH:MM:SSZ" for whole seconds since 1970 (a negative count is 1970-01-01T00:00:00Z). Writes 20 to
/// 26 bytes into `out` (room for 32) and gives the count; allocates nothing.
std::size_t format_reported_at(std::int64_t unix_seconds, char (&out)[32]);
std::string reported_at_text(std::int64_t unix_seconds);

/// The longest prefix of at most `limit` bytes that ends on a character boundary.
std::string_view cut_to_boundary(std::string_view text, std::size_t limit);

} // namespace hostwarden::reporter
