/*
 * Scans JSON text once, without parsing it, and reports whether its brackets nest deeper than a
 * limit.
 */
#include <ward/rt/json_depth.h>

namespace ward::rt::json {

bool nests_deeper_than(std::string_view text, std::size_t limit)
{
    std::size_t depth = 0;
    bool in_string = false;
    for (std::size_t at = 0; at < text.size(); ++at) {
        char const c = text[at];
        if (in_string) {
            // Steps over the escaped character, so the quote in \" does not end the string.
            if (c == '\\')
                ++at;
            else if (c == '"')
                in_string = false;
            continue;
        }
        switch (c) {
        case '"':
            in_string = true;
            break;
        case '[':
        case '{':
            // With a limit of 2, "[[" passes and a third "[" returns true.
            if (++depth > limit)
                return true;
            break;
        case ']':
        case '}':
            // Unbalanced text is the parser's to refuse.
            if (depth > 0)
                --depth;
            break;
        default:
            break;
        }
    }
    return false;
}

} // namespace ward::rt::json
