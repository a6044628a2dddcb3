#pragma once

// Addresses as libcurl's URL API reads them, and the rules the exchange applies to them before connecting.

#include <string>
#include <string_view>
#include <ward/rt/error.h>

namespace ward::rt::http {

/// An absolute http(s) address as curl parsed it.
struct ParsedUrl {
    std::string url;    // Rendered again by curl: the form every later step uses.
    std::string scheme; // Lower case.
    std::string host;   // IPv6 literals keep their brackets.
};

/// Parses an absolute URL; the error's message is curl's reason ("Bad scheme", "Malformed input to a URL
/// function", "out of memory" …), never the address.
ErrorOr<ParsedUrl> parse_url(std::string_view text);

/// localhost (ASCII case ignored), 127.0.0.0/8, or ::1 (with or without brackets).
bool is_loopback_host(std::string_view host);

/// Removes every occurrence of `url` from `text`.
std::string without_url(std::string text, std::string_view url);

} // namespace ward::rt::http
