/*
 * Parses the text of the kernel's TCP and UDP socket tables into entries, without opening a file
 * itself. parse_socket_table cuts the text into lines, skips blank and title lines and passes the
 * others to parse_socket_line, which splits off the leading fields and checks those it uses. A
 * line that fails a check is counted and yields no entry, so one bad line doesn't cost the rest of
 * the table.
 */
#include <ward/proc/socket_table.h>

#include <arpa/inet.h>
#include <charconv>
#include <cstring>
#include <netinet/in.h>
#include <sys/socket.h>

namespace ward::proc {

namespace {

// The fields every table line starts with: "sl:", local, remote, state, tx:rx queues, timer, retransmits, uid,
// timeout, inode.
constexpr std::size_t leading_fields = 10;

// Returns how many fields were found, at most ten; whatever follows the tenth is ignored. The
// fields are views into `line` and are valid only as long as its text.
std::size_t split_fields(std::string_view line, std::array<std::string_view, leading_fields>& fields)
{
    std::size_t count = 0;
    std::size_t at = 0;
    while (count < leading_fields) {
        at = line.find_first_not_of(" \t", at);
        if (at == std::string_view::npos)
            break;
        auto end = line.find_first_of(" \t", at);
        if (end == std::string_view::npos)
            end = line.size();
        fields[count++] = line.substr(at, end - at);
        at = end;
    }
    return count;
}

// The whole text has to be a number in the given base: "1F90" in base 16 gives 8080, while "80x",
// an empty text or a value too large for the type fails.
template<typename Number>
bool read_number(std::string_view text, int base, Number& out)
{
    if (text.empty())
        return false;
    auto [end, ec] = std::from_chars(text.data(), text.data() + text.size(), out, base);
    return ec == std::errc {} && end == text.data() + text.size();
}

// NB: the kernel prints each 32-bit word of an address with %08X as the word sits in memory (network byte
// order), read as a native integer: 127.0.0.1 is "0100007F" on a little-endian machine. Copying the parsed word
// back into memory restores the bytes on either byte order.
bool read_address(std::string_view hex, bool ipv6, SocketAddress& out)
{
    // An IPv4 address is one word of 8 digits and an IPv6 address four, 32 digits. Any other
    // length is refused before the words are cut out.
    std::size_t const words = ipv6 ? 4 : 1;
    if (hex.size() != words * 8)
        return false;
    out.ipv6 = ipv6;
    for (std::size_t word = 0; word < words; ++word) {
        std::uint32_t value = 0;
        if (!read_number(hex.substr(word * 8, 8), 16, value))
            return false;
        std::memcpy(out.bytes.data() + word * 4, &value, sizeof value);
    }
    return true;
}

bool read_endpoint(std::string_view field, bool ipv6, SocketAddress& address, std::uint16_t& port)
{
    auto colon = field.find(':');
    if (colon == std::string_view::npos)
        return false;
    auto port_text = field.substr(colon + 1);
    return port_text.size() <= 4 && read_address(field.substr(0, colon), ipv6, address) && read_number(port_text, 16, port);
}

// The column titles: "  sl  local_address rem_address   st ...".
bool is_header(std::string_view trimmed) { return trimmed.starts_with("sl ") || trimmed == "sl"; }

bool is_ipv6(SocketTable table) { return table == SocketTable::Tcp6 || table == SocketTable::Udp6; }

} // namespace

std::string_view socket_table_name(SocketTable table)
{
    switch (table) {
    case SocketTable::Tcp: return "tcp";
    case SocketTable::Tcp6: return "tcp6";
    case SocketTable::Udp: return "udp";
    case SocketTable::Udp6: return "udp6";
    }
    return "tcp";
}

std::string SocketAddress::text() const
{
    // Sized for the longest IPv6 text, which leaves room for an IPv4 one too. inet_ntop reads only
    // the first four bytes when the address is IPv4.
    char buffer[INET6_ADDRSTRLEN] {};
    if (!::inet_ntop(ipv6 ? AF_INET6 : AF_INET, bytes.data(), buffer, sizeof buffer))
        return "?";
    return buffer;
}

std::optional<SocketEntry> parse_socket_line(std::string_view line, SocketTable table)
{
    std::array<std::string_view, leading_fields> fields;
    if (split_fields(line, fields) < leading_fields)
        return std::nullopt;
    auto const& slot = fields[0];
    std::uint64_t slot_number = 0;
    // The first field must be a slot number with its colon, such as "12:". The number only proves
    // that this is a table line and is not kept.
    if (slot.size() < 2 || slot.back() != ':' || !read_number(slot.substr(0, slot.size() - 1), 10, slot_number))
        return std::nullopt;
    SocketEntry entry;
    entry.table = table;
    // The remote end is parsed to validate the line and then dropped.
    SocketAddress remote;
    std::uint16_t remote_port = 0;
    if (!read_endpoint(fields[1], is_ipv6(table), entry.local_address, entry.local_port)
        || !read_endpoint(fields[2], is_ipv6(table), remote, remote_port))
        return std::nullopt;
    if (fields[3].size() != 2 || !read_number(fields[3], 16, entry.state))
        return std::nullopt;
    // Counted from 0, field 7 is the uid and field 9 the inode; the timeout between them is not
    // checked.
    if (!read_number(fields[7], 10, entry.uid) || !read_number(fields[9], 10, entry.inode))
        return std::nullopt;
    return entry;
}

ParsedSocketTable parse_socket_table(std::string_view text, SocketTable table)
{
    ParsedSocketTable parsed;
    while (!text.empty()) {
        auto end = text.find('\n');
        // Without a final newline `end` is npos, and substr then takes all the remaining text as
        // the last line.
        auto line = text.substr(0, end);
        text = end == std::string_view::npos ? std::string_view {} : text.substr(end + 1);
        auto first = line.find_first_not_of(" \t");
        if (first == std::string_view::npos || is_header(line.substr(first)))
            continue;
        if (auto entry = parse_socket_line(line, table))
            parsed.entries.push_back(*entry);
        else
            ++parsed.unreadable_lines;
    }
    return parsed;
}

} // namespace ward::proc
