/*
 * Finds the first repeated object key in a JSON text by watching the parser's key events, since
 * the finished value would keep one member per name. A stack of key sets, one for each open
 * object, keeps equal names in different objects apart.
 */
#include <hostwarden/wire/duplicate_keys.h>

#include <fmt/format.h>
#include <nlohmann/json.hpp>
#include <set>
#include <vector>

namespace hostwarden::wire {

std::optional<DuplicateKey> first_duplicate_key(std::string_view text, std::function<bool(std::string_view argument)> const& counts)
{
    using Json = nlohmann::json;
    std::vector<std::set<std::string>> open_objects;
    std::string argument;
    std::optional<DuplicateKey> found;
    Json::parser_callback_t callback = [&](int depth, Json::parse_event_t event, Json& parsed) {
        switch (event) {
        case Json::parse_event_t::object_start: open_objects.emplace_back(); break;
        case Json::parse_event_t::object_end:
            if (!open_objects.empty())
                open_objects.pop_back();
            break;
        case Json::parse_event_t::key: {
            auto key = parsed.get<std::string>();
            // Depth 1 is a member of the outermost object. In {"a":{"x":1,"x":2}} the argument is
            // "a" when the second "x" is reported.
            if (depth == 1)
                argument = key;
            if (!found && !open_objects.empty() && !open_objects.back().insert(key).second) {
                auto holder = depth == 1 ? key : argument;
                // A repeat under a holder that `counts` turns down is passed over and the search
                // goes on.
                if (!counts || counts(holder))
                    found = DuplicateKey { .argument = std::move(holder), .key = key };
            }
            break;
        }
        default: break;
        }
        return true;
    };
    auto parsed = Json::parse(text.begin(), text.end(), callback, /*allow_exceptions=*/false, /*ignore_comments=*/false);
    // Malformed text gives no result, even if a repeat was seen before the error.
    if (parsed.is_discarded())
        return std::nullopt;
    return found;
}

std::string duplicate_field_text(std::string_view key) { return fmt::format("duplicate field `{}`", key); }

} // namespace hostwarden::wire
