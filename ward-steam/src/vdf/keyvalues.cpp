/*
 * Parses KeyValues text into a tree of entries, whose values are either text or nested blocks, and
 * looks keys up in that tree. A tokenizer with a single read position feeds a recursive descent: a
 * key is read, then its value, and an opening brace leads into another block. Input size, entry
 * count and nesting depth are each capped, and going over a cap is an error. The first error ends
 * the parse, and no partial tree is returned.
 */
#include <fmt/format.h>
#include <optional>
#include <ward/steam/text.h>
#include <ward/steam/vdf/keyvalues.h>
#include <ward/rt/text.h>

namespace ward::steam {

namespace {

// The mode decides what unquoted text means: outside any block it is skipped as noise, inside a
// block it forms a key or a value.
enum class Mode { TopLevel, Block };

// The text is filled only for String tokens. A default token means the end of the input.
struct Token {
    enum class Kind { End, Open, Close, String };
    Kind kind { Kind::End };
    std::string text;
};

// Parses one document and is then used up, since the position and the entry count only grow. It
// keeps a view of the input, which must outlive it, while tokens carry their own copies of the
// text.
class Reader {
public:
    explicit Reader(std::string_view text)
        : m_text(text)
    {
    }

    SteamOr<KvBlock> document()
    {
        KvBlock entries;
        for (;;) {
            auto token = next(Mode::TopLevel);
            if (!token)
                return steam_fail(std::move(token).error());
            switch (token->kind) {
            // At the top level the end of the input is the normal finish, so empty input gives an
            // empty block. Inside a block the same token is an error.
            case Token::Kind::End:
                return entries;
            case Token::Kind::Open:
                return steam_fail(SteamError::parse("unexpected '{' where a key was expected"));
            case Token::Kind::Close:
                return steam_fail(SteamError::parse("unexpected '}' in KeyValues"));
            case Token::Kind::String: {
                auto entry = entry_after_key(std::move(token->text), Mode::TopLevel, 0);
                if (!entry)
                    return steam_fail(std::move(entry).error());
                entries.push_back(std::move(*entry));
                break;
            }
            }
        }
    }

private:
    // The value is read in the same mode as its key. At the top level, "a" 12 "b" therefore pairs
    // a with b, because the bare 12 is skipped.
    SteamOr<KvEntry> entry_after_key(std::string key, Mode mode, std::size_t level)
    {
        // The count covers the whole document, nested entries included, and is checked before the
        // value is read. Exactly kv_max_entries entries are accepted.
        if (++m_entries > kv_max_entries)
            return steam_fail(SteamError::parse(fmt::format(
                "KeyValues document has more than {} entries; refusing to allocate more", kv_max_entries)));
        auto value = next(mode);
        if (!value)
            return steam_fail(std::move(value).error());
        switch (value->kind) {
        case Token::Kind::End:
            return steam_fail(SteamError::parse(fmt::format("unexpected end of input after key {}", debug_quoted(key))));
        case Token::Kind::Close:
            return steam_fail(SteamError::parse(fmt::format("key {} missing a value before '}}'", debug_quoted(key))));
        case Token::Kind::Open: {
            // Each nested block is one level deeper than the entry that holds it, so a block
            // directly under a top-level key has level 1.
            auto block = read_block(level + 1);
            if (!block)
                return steam_fail(std::move(block).error());
            return KvEntry { std::move(key), KvValue { std::move(*block) } };
        }
        case Token::Kind::String:
            break;
        }
        return KvEntry { std::move(key), KvValue { std::move(value->text) } };
    }

    SteamOr<KvBlock> read_block(std::size_t level)
    {
        // The check comes before any token is read, which bounds the recursion and so the stack
        // that hostile or corrupt input can use.
        if (level > kv_max_depth)
            return steam_fail(SteamError::parse(fmt::format(
                "KeyValues nesting is deeper than {} levels; refusing to parse (the file is corrupt or truncated — a "
                "Steam app manifest is only a few levels deep)",
                kv_max_depth)));
        KvBlock entries;
        for (;;) {
            auto token = next(Mode::Block);
            if (!token)
                return steam_fail(std::move(token).error());
            switch (token->kind) {
            case Token::Kind::End:
                return steam_fail(SteamError::parse("unterminated block: missing '}'"));
            case Token::Kind::Close:
                return entries;
            case Token::Kind::Open:
                return steam_fail(SteamError::parse("unexpected '{' where a key was expected"));
            case Token::Kind::String: {
                auto entry = entry_after_key(std::move(token->text), Mode::Block, level);
                if (!entry)
                    return steam_fail(std::move(entry).error());
                entries.push_back(std::move(*entry));
                break;
            }
            }
        }
    }

    SteamOr<Token> next(Mode mode)
    {
        // The loop restarts after a comment or a skipped character, since more whitespace or
        // another comment may follow.
        for (;;) {
            while (auto n = whitespace_length(rest()))
                m_pos += n;
            if (m_pos >= m_text.size())
                return Token {};
            char const c = m_text[m_pos];
            if (c == '{') {
                ++m_pos;
                return Token { Token::Kind::Open, {} };
            }
            if (c == '}') {
                ++m_pos;
                return Token { Token::Kind::Close, {} };
            }
            // A comment is recognized only where a token could start, so the bare word a//b stays
            // whole. A comment without a final newline runs to the end of the input.
            if (c == '/' && m_pos + 1 < m_text.size() && m_text[m_pos + 1] == '/') {
                auto newline = m_text.find('\n', m_pos);
                m_pos = newline == std::string_view::npos ? m_text.size() : newline + 1;
                continue;
            }
            if (c == '"')
                return quoted_string();
            // One character is dropped at a time, so a quote or brace right after the noise is
            // still seen.
            if (mode == Mode::TopLevel) {
                ++m_pos;
                continue;
            }
            // Whitespace, quotes and braces were handled above, so the bare word takes at least
            // one character and the parser moves forward.
            return bare_word();
        }
    }

    SteamOr<Token> quoted_string()
    {
        // The start is kept so that an unterminated string can be reported with its first 40
        // characters.
        auto const start = m_pos;
        ++m_pos;
        std::string content;
        for (;;) {
            if (m_pos >= m_text.size())
                return steam_fail(SteamError::parse(fmt::format(
                    "unterminated quoted string starting at {}", debug_quoted(first_chars(m_text.substr(start), 40)))));
            char const c = m_text[m_pos];
            if (c == '"') {
                ++m_pos;
                return Token { Token::Kind::String, std::move(content) };
            }
            if (c == '\\') {
                if (m_pos + 1 >= m_text.size())
                    return steam_fail(SteamError::parse("unterminated escape in KeyValues string"));
                char const escaped = m_text[m_pos + 1];
                if (escaped == '"' || escaped == '\\') {
                    content += escaped;
                } else {
                    content += '\\';
                    content += escaped;
                }
                m_pos += 2;
                continue;
            }
            content += c;
            ++m_pos;
        }
    }

    Token bare_word()
    {
        auto const start = m_pos;
        while (m_pos < m_text.size()) {
            char const c = m_text[m_pos];
            if (c == '"' || c == '{' || c == '}' || whitespace_length(rest()) != 0)
                break;
            ++m_pos;
        }
        return Token { Token::Kind::String, std::string { m_text.substr(start, m_pos - start) } };
    }

    // The clamp keeps substr from throwing if the position is ever past the end; the result is
    // then empty.
    std::string_view rest() const { return m_text.substr(std::min(m_pos, m_text.size())); }

    std::string_view m_text;
    std::size_t m_pos { 0 };
    std::size_t m_entries { 0 };
};

} // namespace

SteamOr<KvBlock> parse_keyvalues(std::string_view text)
{
    // The size is checked before any parsing work; input of exactly the limit is accepted.
    if (text.size() > kv_max_input_bytes)
        return steam_fail(SteamError::parse(
            fmt::format("KeyValues input is {} bytes; refusing more than {} bytes", text.size(), kv_max_input_bytes)));
    return Reader { text }.document();
}

// The first match wins when a key is repeated. The pointer refers into the block, so it is valid
// only while the block lives unchanged.
KvValue const* kv_get(KvBlock const& block, std::string_view key)
{
    for (auto const& entry : block)
        if (rt::equals_ignoring_ascii_case(entry.key, key))
            return &entry.value;
    return nullptr;
}

KvValue const* kv_get(KvValue const& value, std::string_view key)
{
    // Text has no children, so a lookup in it finds nothing. This lets callers chain lookups and
    // test only for null.
    if (value.is_text())
        return nullptr;
    return kv_get(value.block(), key);
}

} // namespace ward::steam
