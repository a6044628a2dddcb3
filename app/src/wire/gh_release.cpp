/*
 * Reads release and asset descriptions from JSON text straight into records, without building a
 * JSON tree, and reports the first problem with its line and column. TextReader handles the
 * characters, the position and the nesting depth. On top of it sit readers for single values,
 * lists and records, and these call each other down to the fields. Errors travel upwards unchanged
 * as ready texts, and reading stops at the first one. The public functions start a fresh reader
 * and insist that nothing but blanks follows the value.
 */
#include <hostwarden/wire/gh_release.h>

#include <array>
#include <charconv>
#include <cmath>
#include <cstdlib>
#include <fmt/format.h>
#include <hostwarden/wire/json_writer.h>
#include <nlohmann/json.hpp>
#include <optional>

namespace hostwarden::types {

namespace {

// Bounds how many containers may be open at once, and with it the recursion of skip_value().
constexpr int max_depth = 128;

template<typename T>
using Read = std::expected<T, std::string>;

// A pull reader over one answer text that knows where it stands.
class TextReader {
public:
    explicit TextReader(std::string_view text)
        : m_text(text)
    {
    }

    void skip_blanks()
    {
        while (m_pos < m_text.size() && (m_text[m_pos] == ' ' || m_text[m_pos] == '\t' || m_text[m_pos] == '\n' || m_text[m_pos] == '\r'))
            eat();
    }
    std::optional<char> peek() const { return m_pos < m_text.size() ? std::optional<char> { m_text[m_pos] } : std::nullopt; }
    // Needs a character at the position, so callers peek first. A newline sets the column to 0,
    // which means an error right behind it is reported in column 0 of the new line.
    void eat()
    {
        if (m_text[m_pos++] == '\n') {
            ++m_line;
            m_column = 0;
        } else {
            ++m_column;
        }
    }

    // At the last character read.
    std::unexpected<std::string> fail(std::string_view what) const
    {
        return std::unexpected(fmt::format("{} at line {} column {}", what, m_line, m_column));
    }
    // At the character looked at but not read.
    std::unexpected<std::string> fail_here(std::string_view what) const
    {
        // The unread character is one past the last one counted. In `[1 2]` three characters are
        // read when the 2 is found, so the error names column 4.
        return std::unexpected(fmt::format("{} at line {} column {}", what, m_line, m_column + (peek() ? 1 : 0)));
    }

    // Called with the reader on an opening bracket. The depth is tested before the bracket is
    // read, so the error points at it: 128 nested containers pass and the 129th is refused.
    Read<void> enter()
    {
        if (++m_depth > max_depth)
            return fail_here("recursion limit exceeded");
        eat();
        return {};
    }
    // Pairs with a successful enter(). Error paths skip it, because the reader is not used for
    // further values after a failure.
    void leave() { --m_depth; }

    // Expects the reader on the opening quote and leaves it just behind the closing one. The
    // result has its escapes already decoded.
    Read<std::string> string()
    {
        eat(); // The opening quote.
        std::string out;
        for (;;) {
            auto c = peek();
            if (!c)
                return fail("EOF while parsing a string");
            eat();
            if (*c == '"')
                return out;
            // The cast matters where char is signed: bytes from 0x80 up would be negative there
            // and be refused as control characters.
            if (static_cast<unsigned char>(*c) < 0x20)
                return fail("control character (\\u0000-\\u001F) found while parsing a string");
            if (*c != '\\') {
                out += *c;
                continue;
            }
            auto e = peek();
            if (!e)
                return fail("EOF while parsing a string");
            eat();
            switch (*e) {
            case '"': out += '"'; break;
            case '\\': out += '\\'; break;
            case '/': out += '/'; break;
            case 'b': out += '\b'; break;
            case 'f': out += '\f'; break;
            case 'n': out += '\n'; break;
            case 'r': out += '\r'; break;
            case 't': out += '\t'; break;
            case 'u': {
                auto first = hex4();
                if (!first)
                    return std::unexpected(first.error());
                std::uint32_t code = *first;
                // Code points above U+FFFF are written as two escapes, so the first half has to be
                // followed at once by a second one in the range DC00 to DFFF.
                if (code >= 0xD800 && code < 0xDC00) {
                    // Near the end of the text substr() gives a shorter view, which compares
                    // unequal. The two eat() calls below therefore have their characters.
                    if (m_text.substr(m_pos, 2) != "\\u")
                        return fail("lone leading surrogate in hex escape");
                    eat();
                    eat();
                    auto second = hex4();
                    if (!second)
                        return std::unexpected(second.error());
                    if (*second < 0xDC00 || *second > 0xDFFF)
                        return fail("lone leading surrogate in hex escape");
                    code = 0x10000 + ((code - 0xD800) << 10) + (*second - 0xDC00);
                } else if (code >= 0xDC00 && code < 0xE000) {
                    // A second half that no first half introduced has no code point of its own.
                    return fail("lone leading surrogate in hex escape");
                }
                append_utf8(out, code);
                break;
            }
            default: return fail("invalid escape");
            }
        }
    }

    // A number token as the reader classifies it.
    struct Number {
        // Tells which of the three fields holds the value; the other two stay 0.
        enum class Kind { Unsigned, Negative, Float } kind;
        std::uint64_t unsigned_value { 0 };
        std::int64_t negative_value { 0 };
        double float_value { 0 };
    };

    // Checks the JSON number grammar character by character first, then converts the accepted
    // token. An error inside the token points at the offending character, or at the last one read
    // if the text ends there.
    Read<Number> number()
    {
        auto start = m_pos;
        // An empty optional compares unequal to a character, so the end of the text needs no
        // separate test here or in the comparisons below.
        bool negative = peek() == '-';
        if (negative)
            eat();
        auto digit = [&] { return peek() && *peek() >= '0' && *peek() <= '9'; };
        if (!digit())
            return peek() ? fail_here("invalid number") : fail("EOF while parsing a value");
        if (peek() == '0') {
            eat();
            // A leading zero has to stand alone: "0" and "0.5" are accepted, "01" is not.
            if (digit())
                return fail_here("invalid number");
        } else {
            while (digit())
                eat();
        }
        bool is_float = false;
        if (peek() == '.') {
            is_float = true;
            eat();
            if (!digit())
                return peek() ? fail_here("invalid number") : fail("EOF while parsing a value");
            while (digit())
                eat();
        }
        if (peek() == 'e' || peek() == 'E') {
            is_float = true;
            eat();
            if (peek() == '+' || peek() == '-')
                eat();
            if (!digit())
                return peek() ? fail_here("invalid number") : fail("EOF while parsing a value");
            while (digit())
                eat();
        }
        std::string token { m_text.substr(start, m_pos - start) };
        Number out { Number::Kind::Float };
        if (!is_float && !negative) {
            // An integer too large for 64 bits is not an error at this point. 18446744073709551616
            // fails this conversion and goes on to be read as a Float.
            auto [end, ec] = std::from_chars(token.data(), token.data() + token.size(), out.unsigned_value);
            if (ec == std::errc {}) {
                out.kind = Number::Kind::Unsigned;
                return out;
            }
        } else if (!is_float) {
            auto [end, ec] = std::from_chars(token.data(), token.data() + token.size(), out.negative_value);
            if (ec == std::errc {}) {
                // "-0" counts as Unsigned and leaves unsigned_value at 0, so read_size() accepts
                // it.
                out.kind = out.negative_value == 0 ? Number::Kind::Unsigned : Number::Kind::Negative;
                return out;
            }
        }
        // The token was copied into a string because strtod needs a terminating NUL, which a view
        // into the text does not have.
        out.float_value = std::strtod(token.c_str(), nullptr);
        // A value beyond the range of double, such as 1e400, becomes infinity and is refused.
        if (!std::isfinite(out.float_value))
            return fail("number out of range");
        return out;
    }

    // The caller has already recognised the first letter, so it is read without a test and `rest`
    // holds the others. For "nul1" the error names column 4, where the second l was expected.
    Read<void> literal(std::string_view rest)
    {
        eat();
        for (char expected : rest) {
            if (!peek())
                return fail("EOF while parsing a value");
            if (*peek() != expected)
                return fail_here("expected ident");
            eat();
        }
        return {};
    }

    // Reads one value of a kind the caller does not take and describes it for an invalid-type text; a container
    // is left unread (its description needs none of it).
    Read<std::string> describe_scalar()
    {
        skip_blanks();
        auto c = peek();
        if (!c)
            return fail("EOF while parsing a value");
        switch (*c) {
        case '[': return std::string { "sequence" };
        case '{': return std::string { "map" };
        case 'n': {
            auto ok = literal("ull");
            if (!ok)
                return std::unexpected(ok.error());
            return std::string { "null" };
        }
        case 't':
        case 'f': {
            auto ok = literal(*c == 't' ? "rue" : "alse");
            if (!ok)
                return std::unexpected(ok.error());
            return fmt::format("boolean `{}`", *c == 't');
        }
        case '"': {
            auto text = string();
            if (!text)
                return std::unexpected(text.error());
            // The dump supplies the quotes and escapes. The replace handler keeps bytes that are
            // not valid UTF-8 from raising an exception while an error text is being built.
            return fmt::format("string {}", nlohmann::json(*text).dump(-1, ' ', false, nlohmann::json::error_handler_t::replace));
        }
        default: {
            if (*c != '-' && (*c < '0' || *c > '9'))
                return fail_here("expected value");
            auto n = number();
            if (!n)
                return std::unexpected(n.error());
            return describe(*n);
        }
        }
    }

    static std::string describe(Number const& n)
    {
        switch (n.kind) {
        case Number::Kind::Unsigned: return fmt::format("integer `{}`", n.unsigned_value);
        case Number::Kind::Negative: return fmt::format("integer `{}`", n.negative_value);
        case Number::Kind::Float: return fmt::format("floating point `{}`", wire::display_f64(n.float_value));
        }
        return "value";
    }

    Read<void> invalid_type(std::string_view expected)
    {
        auto found = describe_scalar();
        if (!found)
            return std::unexpected(found.error());
        return fail(fmt::format("invalid type: {}, expected {}", *found, expected));
    }

    // Any well-formed value, read and dropped.
    Read<void> skip_value()
    {
        skip_blanks();
        auto c = peek();
        if (!c)
            return fail("EOF while parsing a value");
        if (*c == '[' || *c == '{') {
            bool object = *c == '{';
            auto entered = enter();
            if (!entered)
                return entered;
            skip_blanks();
            // An empty container is finished here, so the loop below can count on at least one
            // element.
            if (peek() == (object ? '}' : ']')) {
                eat();
                leave();
                return {};
            }
            // `first` affects nothing but the error text when the input ends where a key should
            // start.
            for (bool first = true;; first = false) {
                skip_blanks();
                if (object) {
                    if (!peek())
                        return fail(first ? "EOF while parsing an object" : "EOF while parsing a value");
                    if (*peek() != '"')
                        return fail_here("key must be a string");
                    auto key = string();
                    if (!key)
                        return std::unexpected(key.error());
                    auto colon = expect_colon();
                    if (!colon)
                        return colon;
                }
                // The recursion goes through enter() for a nested container, so max_depth limits
                // it.
                auto inner = skip_value();
                if (!inner)
                    return inner;
                auto more = after_element(object);
                if (!more)
                    return std::unexpected(more.error());
                if (!*more)
                    break;
                skip_blanks();
                // A closing bracket straight after a comma has to be caught here, before the next
                // round takes it for a key or a value.
                if (peek() == (object ? '}' : ']'))
                    return fail_here("trailing comma");
            }
            leave();
            return {};
        }
        // Containers were handled above, so this reads exactly one scalar and checks its syntax;
        // the description is dropped.
        auto scalar = describe_scalar();
        if (!scalar)
            return std::unexpected(scalar.error());
        return {};
    }

    Read<void> expect_colon()
    {
        skip_blanks();
        if (!peek())
            return fail("EOF while parsing an object");
        if (*peek() != ':')
            return fail_here("expected `:`");
        eat();
        return {};
    }

    // After an element: true when a comma was read (another element follows), false at the closing bracket.
    Read<bool> after_element(bool object)
    {
        skip_blanks();
        auto c = peek();
        if (!c)
            return fail(object ? "EOF while parsing an object" : "EOF while parsing a list");
        if (*c == ',') {
            eat();
            return true;
        }
        if (*c == (object ? '}' : ']')) {
            eat();
            return false;
        }
        return fail_here(object ? "expected `,` or `}`" : "expected `,` or `]`");
    }

    // Blanks behind the value are read here, so they do not count as remaining text.
    bool at_end()
    {
        skip_blanks();
        return !peek();
    }

private:
    Read<std::uint32_t> hex4()
    {
        std::uint32_t value = 0;
        for (int i = 0; i < 4; ++i) {
            auto c = peek();
            if (!c)
                return fail("EOF while parsing a string");
            int digit = *c >= '0' && *c <= '9' ? *c - '0' : *c >= 'a' && *c <= 'f' ? *c - 'a' + 10 : *c >= 'A' && *c <= 'F' ? *c - 'A' + 10 : -1;
            if (digit < 0)
                return fail_here("invalid escape");
            eat();
            value = value * 16 + static_cast<std::uint32_t>(digit);
        }
        return value;
    }

    // Picks one to four bytes by the size of the code point. U+00E9 takes the two-byte form: 0xC0
    // | 3 and 0x80 | 0x29, which is C3 A9. Surrogates do not arrive here, since string() has
    // combined or refused them.
    static void append_utf8(std::string& out, std::uint32_t code)
    {
        if (code < 0x80) {
            out += static_cast<char>(code);
        } else if (code < 0x800) {
            out += static_cast<char>(0xC0 | (code >> 6));
            out += static_cast<char>(0x80 | (code & 0x3F));
        } else if (code < 0x10000) {
            out += static_cast<char>(0xE0 | (code >> 12));
            out += static_cast<char>(0x80 | ((code >> 6) & 0x3F));
            out += static_cast<char>(0x80 | (code & 0x3F));
        } else {
            out += static_cast<char>(0xF0 | (code >> 18));
            out += static_cast<char>(0x80 | ((code >> 12) & 0x3F));
            out += static_cast<char>(0x80 | ((code >> 6) & 0x3F));
            out += static_cast<char>(0x80 | (code & 0x3F));
        }
    }

    // A view, so the text has to outlive the reader.
    std::string_view m_text;
    std::size_t m_pos { 0 };
    std::size_t m_line { 1 };
    // Counts the bytes read on the current line, so 0 means that none has been read yet and a
    // multi-byte character counts more than once.
    std::size_t m_column { 0 };
    int m_depth { 0 };
};

Read<std::string> read_text(TextReader& in)
{
    in.skip_blanks();
    // The end of the text also takes this branch, and invalid_type() then reports the EOF.
    if (in.peek() != '"') {
        auto refused = in.invalid_type("a string");
        return std::unexpected(refused.error());
    }
    return in.string();
}

Read<bool> read_flag(TextReader& in)
{
    in.skip_blanks();
    // The first letter decides which word is expected, so "tralse" fails inside literal() and not
    // as a wrong type.
    if (in.peek() == 't' || in.peek() == 'f') {
        bool value = in.peek() == 't';
        auto ok = in.literal(value ? "rue" : "alse");
        if (!ok)
            return std::unexpected(ok.error());
        return value;
    }
    auto refused = in.invalid_type("a boolean");
    return std::unexpected(refused.error());
}

Read<std::uint64_t> read_size(TextReader& in)
{
    in.skip_blanks();
    auto c = in.peek();
    if (c && (*c == '-' || (*c >= '0' && *c <= '9'))) {
        auto n = in.number();
        if (!n)
            return std::unexpected(n.error());
        // Only whole numbers from 0 to the 64-bit maximum pass. A negative integer has the right
        // type but a bad value, whereas 1e3 or a number too large for 64 bits is a Float and
        // counts as a wrong type.
        if (n->kind == TextReader::Number::Kind::Unsigned)
            return n->unsigned_value;
        if (n->kind == TextReader::Number::Kind::Negative)
            return in.fail(fmt::format("invalid value: {}, expected u64", TextReader::describe(*n)));
        return in.fail(fmt::format("invalid type: {}, expected u64", TextReader::describe(*n)));
    }
    auto refused = in.invalid_type("u64");
    return std::unexpected(refused.error());
}

// Reads a list whose elements `element` reads; `what` names the value for an invalid-type text.
template<typename T, typename Element>
Read<std::vector<T>> read_sequence(TextReader& in, Element element)
{
    in.skip_blanks();
    if (in.peek() != '[') {
        auto refused = in.invalid_type("a sequence");
        return std::unexpected(refused.error());
    }
    auto entered = in.enter();
    if (!entered)
        return std::unexpected(entered.error());
    std::vector<T> out;
    in.skip_blanks();
    if (!in.peek())
        return in.fail("EOF while parsing a list");
    if (in.peek() == ']') {
        in.eat();
        in.leave();
        return out;
    }
    for (;;) {
        auto item = element(in);
        if (!item)
            return std::unexpected(item.error());
        out.push_back(std::move(*item));
        auto more = in.after_element(false);
        if (!more)
            return std::unexpected(more.error());
        if (!*more)
            break;
        in.skip_blanks();
        // Without this test the element reader would meet the bracket and report something other
        // than the trailing comma.
        if (in.peek() == ']')
            return in.fail_here("trailing comma");
    }
    in.leave();
    return out;
}

// The members of one record: an object by name (others skipped) or an array by position. `read_member(i)` reads
// member i at the reader; `seen` marks what was given.
template<std::size_t N, typename ReadMember>
Read<std::array<bool, N>> read_record(TextReader& in, std::string_view record, std::array<std::string_view, N> const& names,
    std::size_t required_in_array, ReadMember read_member)
{
    // Serves two purposes in the object form: spotting repeated members and finding missing ones.
    std::array<bool, N> seen {};
    in.skip_blanks();
    auto c = in.peek();
    if (!c)
        return in.fail("EOF while parsing a value");
    if (*c == '{') {
        auto entered = in.enter();
        if (!entered)
            return std::unexpected(entered.error());
        in.skip_blanks();
        if (in.peek() == '}') {
            in.eat();
        } else {
            for (bool first = true;; first = false) {
                in.skip_blanks();
                if (!in.peek())
                    return in.fail(first ? "EOF while parsing an object" : "EOF while parsing a value");
                if (*in.peek() != '"')
                    return in.fail_here("key must be a string");
                auto key = in.string();
                if (!key)
                    return std::unexpected(key.error());
                std::optional<std::size_t> index;
                for (std::size_t i = 0; i < N; ++i)
                    if (*key == names[i])
                        index = i;
                // Tested before the colon and the value are read, so the position is the end of
                // the repeated key. Unknown names have no index, and their repeats are let
                // through.
                if (index && seen[*index])
                    return in.fail(fmt::format("duplicate field `{}`", names[*index]));
                auto colon = in.expect_colon();
                if (!colon)
                    return std::unexpected(colon.error());
                if (index) {
                    auto member = read_member(*index);
                    if (!member)
                        return std::unexpected(member.error());
                    // Set after the member was read without error.
                    seen[*index] = true;
                } else {
                    auto skipped = in.skip_value();
                    if (!skipped)
                        return std::unexpected(skipped.error());
                }
                auto more = in.after_element(true);
                if (!more)
                    return std::unexpected(more.error());
                if (!*more)
                    break;
                in.skip_blanks();
                if (in.peek() == '}')
                    return in.fail_here("trailing comma");
            }
        }
        in.leave();
        // The first `required_in_array` names are the required ones, here as well as in the array
        // form, so `names` has to list optional members last. A release with just "tag_name" fails
        // with: missing field `assets`.
        for (std::size_t i = 0; i < required_in_array; ++i)
            if (!seen[i])
                return in.fail(fmt::format("missing field `{}`", names[i]));
        return seen;
    }
    if (*c == '[') {
        auto entered = in.enter();
        if (!entered)
            return std::unexpected(entered.error());
        std::size_t count = 0;
        for (;;) {
            in.skip_blanks();
            if (!in.peek())
                return in.fail(count == 0 ? "EOF while parsing a list" : "EOF while parsing a value");
            if (*in.peek() == ']') {
                // With a count above 0 this point is reached only through a comma, so a bracket
                // here means a trailing comma.
                if (count > 0)
                    return in.fail_here("trailing comma");
                break;
            }
            // A comma after the last member would lead to a member that has no name, so the extra
            // value is refused before it is read.
            if (count == N)
                return in.fail_here("trailing characters");
            auto member = read_member(count);
            if (!member)
                return std::unexpected(member.error());
            seen[count++] = true;
            in.skip_blanks();
            if (in.peek() == ',') {
                in.eat();
                continue;
            }
            if (!in.peek())
                return in.fail("EOF while parsing a list");
            if (*in.peek() != ']')
                return in.fail_here(count == N ? "trailing characters" : "expected `,` or `]`");
            // Both ways out of the loop leave the closing bracket unread; it is read after the
            // length check.
            break;
        }
        // An array gives members by position and may stop early once the required ones are there.
        // For a release, ["v1", []] is enough, while ["v1"] fails with: invalid length 1, expected
        // struct GhRelease with 4 elements.
        if (count < required_in_array)
            return in.fail(fmt::format("invalid length {}, expected struct {} with {} elements", count, record, N));
        in.eat();
        in.leave();
        return seen;
    }
    auto refused = in.invalid_type(fmt::format("struct {}", record));
    return std::unexpected(refused.error());
}

Read<GhAsset> read_asset(TextReader& in)
{
    static constexpr std::array<std::string_view, 3> names { "name", "browser_download_url", "size" };
    GhAsset asset;
    // The index follows the order of `names`, so the two have to be changed together: 2 is the
    // number, 0 and 1 are texts.
    auto member = [&](std::size_t i) -> Read<void> {
        if (i == 2) {
            auto size = read_size(in);
            if (!size)
                return std::unexpected(size.error());
            asset.size = *size;
            return {};
        }
        auto text = read_text(in);
        if (!text)
            return std::unexpected(text.error());
        (i == 0 ? asset.name : asset.browser_download_url) = std::move(*text);
        return {};
    };
    // All three members are required. The returned marks are not needed beyond the error test.
    auto seen = read_record(in, "GhAsset", names, 3, member);
    if (!seen)
        return std::unexpected(seen.error());
    return asset;
}

Read<GhRelease> read_release(TextReader& in)
{
    static constexpr std::array<std::string_view, 4> names { "tag_name", "assets", "draft", "prerelease" };
    GhRelease release;
    auto member = [&](std::size_t i) -> Read<void> {
        switch (i) {
        case 0: {
            auto text = read_text(in);
            if (!text)
                return std::unexpected(text.error());
            release.tag_name = std::move(*text);
            return {};
        }
        case 1: {
            // Assets may themselves be objects or arrays, since read_asset goes through
            // read_record as well.
            auto assets = read_sequence<GhAsset>(in, read_asset);
            if (!assets)
                return std::unexpected(assets.error());
            release.assets = std::move(*assets);
            return {};
        }
        default: {
            auto flag = read_flag(in);
            if (!flag)
                return std::unexpected(flag.error());
            (i == 2 ? release.draft : release.prerelease) = *flag;
            return {};
        }
        }
    };
    // The 2 makes "tag_name" and "assets" required. "draft" and "prerelease" may be absent and
    // then keep the values a new GhRelease starts with.
    auto seen = read_record(in, "GhRelease", names, 2, member);
    if (!seen)
        return std::unexpected(seen.error());
    return release;
}

// The value has been read before this runs, because it is passed as an argument, so `in` stands
// right behind it. An earlier error is passed on as it is, and further text such as the x in `[]
// x` turns a good value into an error.
template<typename T>
Read<T> whole(TextReader& in, Read<T> value)
{
    if (!value)
        return value;
    if (!in.at_end())
        return in.fail_here("trailing characters");
    return value;
}

} // namespace

std::expected<GhRelease, std::string> read_gh_release(std::string_view text)
{
    // The reader keeps the position for a single text, so it is created anew for this call.
    TextReader in { text };
    return whole(in, read_release(in));
}

std::expected<std::vector<GhRelease>, std::string> read_gh_release_list(std::string_view text)
{
    TextReader in { text };
    // read_release serves as the element reader here, so list entries follow the same rules as a
    // single release. One bad entry fails the whole list.
    return whole(in, read_sequence<GhRelease>(in, read_release));
}

std::expected<std::vector<GhAsset>, std::string> read_gh_asset_list(std::string_view text)
{
    TextReader in { text };
    return whole(in, read_sequence<GhAsset>(in, read_asset));
}

} // namespace hostwarden::types
