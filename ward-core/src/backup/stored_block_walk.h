#pragma once

// A walk over deflate data read back from the disk that hands on the bytes of its stored blocks where they lie:
// they are the member's own bytes, so checking them needs no inflater, which would first copy every one of them
// out (creation stores each block it cannot shrink, so a game save is nearly all stored blocks). The walk stops at
// the first block of another kind, for an inflater to take over there; `WalkedWindow` holds what it then needs.
// The walk starts on a byte boundary between blocks (a member's start, or after a sync flush), as stored blocks
// do; it reads each header as every inflater does (the bits after BTYPE pad the byte and are not looked at).

#include <algorithm>
#include <array>
#include <cstddef>
#include <cstdint>
#include <span>
#include <vector>
#include "backup/stored_blocks.h"

namespace ward::core::backup {

class StoredBlockWalk {
public:
    enum class Stop {
        input_taken,  // Every byte given was taken: more may follow.
        final_ended,  // The final block ended; what was not taken follows the stream.
        other_block,  // A block that is not stored starts at the first byte not taken.
        bad_lengths,  // A stored block's LEN and NLEN disagree: the data is damaged.
    };
    struct Walked {
        Stop stop;
        std::size_t taken;
    };

    /// Walks on through `input`, handing `take` each run of a stored block's bytes in order.
    template <class Take>
    Walked walk(std::span<unsigned char const> input, Take&& take)
    {
        std::size_t at = 0;
        while (true) {
            if (m_left > 0) {
                std::size_t const run = std::min<std::size_t>(m_left, input.size() - at);
                if (run == 0)
                    return { Stop::input_taken, at };
                take(input.subspan(at, run));
                at += run;
                m_left -= run;
                continue;
            }
            if (m_final)
                return { Stop::final_ended, at };
            if (at == input.size())
                return { Stop::input_taken, at };
            // BTYPE is in the first byte of a header: a block of another kind is seen before any of it is taken.
            if (m_have == 0 && ((input[at] >> 1) & 3) != 0)
                return { Stop::other_block, at };
            while (m_have < stored_header_bytes && at < input.size())
                m_header[m_have++] = input[at++];
            if (m_have < stored_header_bytes)
                return { Stop::input_taken, at };
            m_have = 0;
            std::uint32_t const length = m_header[1] | (std::uint32_t { m_header[2] } << 8);
            std::uint32_t const complement = m_header[3] | (std::uint32_t { m_header[4] } << 8);
            if (length != (~complement & 0xffffU))
                return { Stop::bad_lengths, at };
            m_final = (m_header[0] & 1) != 0;
            m_left = length;
        }
    }

    /// Between two blocks, none of them final: where a sync flush leaves a stream.
    bool between_blocks() const { return m_left == 0 && m_have == 0 && !m_final; }
    /// The final block has ended.
    bool ended() const { return m_final && m_left == 0; }

private:
    std::array<unsigned char, stored_header_bytes> m_header {};
    std::size_t m_have { 0 };
    std::size_t m_left { 0 };
    bool m_final { false };
};

/// The last 32 KiB a walk handed on, after the dictionary it started from, for an inflater to take over with: the
/// runs of the input in hand are noted where they lie, and only their last 32 KiB are copied before the input is
/// replaced.
class WalkedWindow {
public:
    explicit WalkedWindow(std::span<unsigned char const> before);

    void note(std::span<unsigned char const> run) { m_noted.push_back(run); }
    /// Copies what it needs of the noted runs: call it before the input they lie in is replaced.
    void keep();
    /// The last 32 KiB walked (fewer at a stream's start).
    std::span<unsigned char const> window();

private:
    std::vector<unsigned char> m_kept;
    std::vector<std::span<unsigned char const>> m_noted;
};

} // namespace ward::core::backup
