#include "nft_text_listing.h"

#include <algorithm>
#include <charconv>
#include <span>

namespace hostwarden::netcfg {

namespace {

std::vector<std::string_view> words_of(std::string_view line)
{
    std::vector<std::string_view> words;
    while (!line.empty()) {
        auto const start = line.find_first_not_of(" \t");
        if (start == std::string_view::npos)
            break;
        line.remove_prefix(start);
        auto const end = line.find_first_of(" \t");
        words.push_back(line.substr(0, end));
        line.remove_prefix(end == std::string_view::npos ? line.size() : end);
    }
    return words;
}

// "... comment "Hostwarden my-world game" # handle 5": the rule's handle and comment (empty without one); a line
// without a handle is no rule.
bool read_rule(std::string_view line, NftTextRule& rule)
{
    constexpr std::string_view handle_mark = " # handle ";
    auto const mark = line.rfind(handle_mark);
    if (mark == std::string_view::npos)
        return false;
    auto const number = line.substr(mark + handle_mark.size());
    auto const [end, failed] = std::from_chars(number.data(), number.data() + number.size(), rule.handle);
    if (failed != std::errc {} || end != number.data() + number.size())
        return false;
    auto const body = line.substr(0, mark);
    constexpr std::string_view comment_mark = " comment \"";
    auto const comment = body.rfind(comment_mark);
    if (comment == std::string_view::npos || !body.ends_with('"'))
        return true;
    auto const text = body.substr(comment + comment_mark.size());
    rule.comment = std::string { text.substr(0, text.size() - 1) };
    return true;
}

} // namespace

bool NftTextTable::dormant() const { return std::ranges::find(flags, "dormant") != flags.end(); }

NftTextListing parse_nft_text(std::string_view text)
{
    NftTextListing listing;
    NftTextTable* table = nullptr;
    std::string chain; // The chain whose block the lines are in; empty in a set's, a map's or outside any.
    while (!text.empty()) {
        auto const end = text.find('\n');
        auto const line = text.substr(0, end);
        text.remove_prefix(end == std::string_view::npos ? text.size() : end + 1);
        auto const depth = line.find_first_not_of('\t');
        auto const words = words_of(line);
        if (words.empty())
            continue;
        if (depth == 0) {
            table = nullptr;
            chain.clear();
            if (words.size() >= 3 && words[0] == "table") {
                listing.tables.push_back(NftTextTable { std::string { words[1] }, std::string { words[2] }, {}, {} });
                table = &listing.tables.back();
            }
            continue;
        }
        if (!table)
            continue;
        if (depth == 1) {
            chain.clear();
            if (words.size() >= 2 && words[0] == "flags") {
                for (auto rest : std::span { words }.subspan(1))
                    while (!rest.empty()) {
                        auto const comma = rest.find(',');
                        if (comma != 0)
                            table->flags.emplace_back(rest.substr(0, comma));
                        rest.remove_prefix(comma == std::string_view::npos ? rest.size() : comma + 1);
                    }
            } else if (words.size() >= 2 && words[0] == "chain") {
                chain = std::string { words[1] };
                table->chains.push_back(chain);
            }
            continue;
        }
        if (chain.empty())
            continue;
        if (NftTextRule rule { table->family, table->name, chain, 0, {} }; read_rule(line, rule))
            listing.rules.push_back(std::move(rule));
    }
    return listing;
}

} // namespace hostwarden::netcfg
