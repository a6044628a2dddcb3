#include "ini/scan.h"

namespace ward::core::ini {

ListClose find_list_close(std::string_view text, std::size_t from)
{
    ListClose result;
    std::size_t depth = 1;
    for (std::size_t i = from; i < text.size(); ++i) {
        char c = text[i];
        if (c == '"') {
            result.in_quotes = !result.in_quotes;
            if (result.in_quotes)
                result.last_quote = i;
        } else if (!result.in_quotes) {
            if (c == '(') {
                ++depth;
            } else if (c == ')') {
                if (--depth == 0) {
                    result.closed = true;
                    result.close = i;
                    return result;
                }
            }
        }
    }
    return result;
}

std::size_t find_top_level(std::string_view text, char wanted, std::size_t from)
{
    bool in_quotes = false;
    std::size_t depth = 0;
    for (std::size_t i = from; i < text.size(); ++i) {
        char c = text[i];
        if (c == '"') {
            in_quotes = !in_quotes;
        } else if (!in_quotes) {
            if (c == wanted && depth == 0)
                return i;
            if (c == '(')
                ++depth;
            else if (c == ')' && depth > 0)
                --depth;
        }
    }
    return std::string_view::npos;
}

} // namespace ward::core::ini
