#pragma once
// A set of IPv4 source addresses, as the firewall readers follow it through conditions on the source: sorted,
// disjoint, inclusive intervals, and the fewest address blocks that make one up.

#include <algorithm>
#include <cstdint>
#include <optional>
#include <string>
#include <utility>
#include <vector>

namespace hostwarden::netcfg {

inline constexpr std::uint64_t last_address = 0xffff'ffffULL;

class Sources {
public:
    static Sources all() { return Sources { { { 0, last_address } } }; }
    static Sources none() { return Sources {}; }
    static Sources block(std::uint64_t low, std::uint64_t high) { return low <= high ? Sources { { { low, high } } } : Sources {}; }

    bool empty() const { return m_parts.empty(); }
    bool operator==(Sources const&) const = default;

    Sources operator|(Sources const& other) const
    {
        auto parts = m_parts;
        parts.insert(parts.end(), other.m_parts.begin(), other.m_parts.end());
        std::ranges::sort(parts);
        std::vector<std::pair<std::uint64_t, std::uint64_t>> merged;
        for (auto const& part : parts) {
            if (!merged.empty() && part.first <= merged.back().second + 1)
                merged.back().second = std::max(merged.back().second, part.second);
            else
                merged.push_back(part);
        }
        return Sources { std::move(merged) };
    }
    Sources operator&(Sources const& other) const
    {
        std::vector<std::pair<std::uint64_t, std::uint64_t>> out;
        for (auto const& a : m_parts)
            for (auto const& b : other.m_parts) {
                auto const low = std::max(a.first, b.first), high = std::min(a.second, b.second);
                if (low <= high)
                    out.push_back({ low, high });
            }
        return Sources { std::move(out) } | Sources {};
    }
    Sources operator-(Sources const& other) const { return *this & other.complement(); }
    Sources complement() const
    {
        std::vector<std::pair<std::uint64_t, std::uint64_t>> out;
        std::uint64_t next = 0;
        for (auto const& part : m_parts) {
            if (part.first > next)
                out.push_back({ next, part.first - 1 });
            next = part.second + 1;
        }
        if (next <= last_address)
            out.push_back({ next, last_address });
        return Sources { std::move(out) };
    }
    bool holds(Sources const& other) const { return (other - *this).empty(); }

    // The fewest address blocks that make up the set.
    std::vector<std::string> blocks() const;

private:
    explicit Sources(std::vector<std::pair<std::uint64_t, std::uint64_t>> parts = {})
        : m_parts(std::move(parts))
    {
    }
    std::vector<std::pair<std::uint64_t, std::uint64_t>> m_parts;
};

/// A dotted IPv4 address in host byte order, or none.
std::optional<std::uint32_t> ipv4(std::string const& text);
/// The block of `length` leading bits that holds `address`.
Sources prefix_block(std::uint32_t address, unsigned length);

} // namespace hostwarden::netcfg
