#pragma once

// Writing a pending report into the reporter folder with async-signal-safe calls only, so that the fatal-signal
// path can use it: no allocation, no stdio, no locks. The crash paths that may allocate write through it too.

#include <cstddef>
#include <cstdint>
#include <string_view>

namespace hostwarden::reporter {

/// A fixed buffer for `append_json_string`; what does not fit is dropped and remembered.
struct FixedBuffer {
    char* data;
    std::size_t capacity;
    std::size_t size { 0 };
    bool overflowed { false };

    void push_back(char c)
    {
        if (size == capacity) {
            overflowed = true;
            return;
        }
        data[size++] = c;
    }
    std::string_view view() const { return { data, size }; }
};

/// Whole seconds of the wall clock since 1970 (negative before).
std::int64_t unix_seconds_now();

/// Deletes the oldest "pending-*.json" files of the folder (last-write time, then name) until at most `keep`
/// remain; failures are ignored. Looks at no more than 64 entries. Not reentrant: the signal path alone uses it.
void prune_pending_at(int folder_fd, std::size_t keep);

/// Writes `bytes` to "tmp-<uuid>.part" and renames it to "pending-<uuid>.json" (a fresh version-4 UUID), so a
/// reader never sees half a report. False when any step failed; no ".part" file is left behind.
bool write_pending_at(int folder_fd, std::string_view bytes);

} // namespace hostwarden::reporter
