#pragma once

// The signed release document: the channel, release counter and release manifest that one signature binds
// together, and the strict JSON equality that ties its manifest to the one served beside it.

#include <cstdint>
#include <optional>
#include <string>
#include <string_view>
#include <ward/rt/json.h>

namespace ward::tansy {

/// {"channel", "manifest", "counter"} in any order (unknown keys ignored), or the array [channel, manifest, counter].
struct SignedRelease {
    std::string channel;
    rt::json::Json manifest;
    std::uint64_t counter { 0 };
};

/// Nothing when the bytes are not that document: not JSON, a key missing or repeated, a value of another type,
/// or anything but white space after it.
std::optional<SignedRelease> parse_signed_release(std::string_view bytes);

/// Equal types and values; an integer never equals a float (1 is not 1.0); object key order does not matter.
bool same_json(rt::json::Json const& a, rt::json::Json const& b);

} // namespace ward::tansy
