#include "source_set.h"

#include <algorithm>
#include <arpa/inet.h>
#include <fmt/format.h>

namespace hostwarden::netcfg {

std::vector<std::string> Sources::blocks() const
{
    std::vector<std::string> out;
    for (auto [low, high] : m_parts) {
        while (low <= high) {
            unsigned length = 32;
            while (length > 0) {
                auto const size = std::uint64_t { 1 } << (32 - (length - 1));
                if (low % size != 0 || low + size - 1 > high)
                    break;
                --length;
            }
            in_addr address { htonl(static_cast<std::uint32_t>(low)) };
            char text[INET_ADDRSTRLEN] {};
            ::inet_ntop(AF_INET, &address, text, sizeof text);
            out.push_back(fmt::format("{}/{}", text, length));
            low += std::uint64_t { 1 } << (32 - length);
        }
    }
    return out;
}

std::optional<std::uint32_t> ipv4(std::string const& text)
{
    in_addr address {};
    if (::inet_pton(AF_INET, text.c_str(), &address) != 1)
        return std::nullopt;
    return ntohl(address.s_addr);
}

Sources prefix_block(std::uint32_t address, unsigned length)
{
    if (length == 0)
        return Sources::all();
    auto const size = std::uint64_t { 1 } << (32 - std::min(length, 32U));
    auto const low = address / size * size;
    return Sources::block(low, low + size - 1);
}

} // namespace hostwarden::netcfg
