#include <ward/core/profile/store.h>

namespace ward::core {

namespace {

using Json = nlohmann::json;

bool is_partner(Json const& earlier, Json const& updated)
{
    if (!earlier.is_object() || !updated.is_object())
        return false;
    auto earlier_id = earlier.find("id");
    auto updated_id = updated.find("id");
    return earlier_id != earlier.end() && updated_id != updated.end() && !updated_id->is_null() && *earlier_id == *updated_id;
}

void carry_into_array(Json const& earlier, Json& updated)
{
    // Earlier elements that no new element matches are dropped: a deleted schedule entry stays deleted.
    for (auto& element : updated) {
        for (auto const& candidate : earlier) {
            if (is_partner(candidate, element)) {
                carry_forward(candidate, element);
                break;
            }
        }
    }
}

void carry_into_object(Json const& earlier, Json& updated)
{
    auto updated_action = updated.find("action");
    auto earlier_action = earlier.find("action");
    bool both_have_action = updated_action != updated.end() && earlier_action != earlier.end();
    // A schedule entry that this build reads as Unknown gets back the action name a newer build wrote.
    if (both_have_action && *updated_action == "Unknown" && earlier_action->is_string() && *earlier_action != "Unknown")
        *updated_action = *earlier_action;
    // An entry whose action changed does not inherit the earlier action's fields (an old message).
    if (both_have_action && updated_action->is_string() && earlier_action->is_string() && *updated_action != *earlier_action)
        return;
    for (auto const& [key, value] : earlier.items()) {
        auto existing = updated.find(key);
        if (existing != updated.end())
            carry_forward(value, *existing);
        else
            updated[key] = value;
    }
}

} // namespace

void carry_forward(Json const& earlier, Json& updated)
{
    if (earlier.is_array() && updated.is_array())
        carry_into_array(earlier, updated);
    else if (earlier.is_object() && updated.is_object())
        carry_into_object(earlier, updated);
}

} // namespace ward::core
