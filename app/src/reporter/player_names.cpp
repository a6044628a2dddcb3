#include <algorithm>
#include <hostwarden/reporter/player_names.h>
#include <mutex>
#include <shared_mutex>
#include <ward/rt/text.h>
#include <ward/rt/utf8.h>

namespace hostwarden::reporter {

namespace {

struct NameList {
    std::shared_mutex mutex;
    std::vector<std::string> names;
};

NameList& name_list()
{
    static NameList list;
    return list;
}

} // namespace

void remember_player_names(std::span<std::string const> names)
{
    auto& list = name_list();
    std::unique_lock lock { list.mutex };
    for (auto const& raw : names) {
        auto name = ward::rt::utf8::trim_white_space(raw);
        if (name.size() < 2)
            continue;
        auto known = std::ranges::find_if(list.names, [&](std::string const& listed) {
            return ward::rt::equals_ignoring_ascii_case(listed, name);
        });
        if (known != list.names.end()) {
            std::rotate(known, known + 1, list.names.end());
            continue;
        }
        list.names.emplace_back(name);
    }
    if (list.names.size() > recent_player_names_limit)
        list.names.erase(list.names.begin(), list.names.end() - recent_player_names_limit);
}

std::vector<std::string> recent_player_names()
{
    auto& list = name_list();
    std::shared_lock lock { list.mutex };
    return list.names;
}

std::optional<std::vector<std::string>> try_recent_player_names()
{
    auto& list = name_list();
    std::shared_lock lock { list.mutex, std::try_to_lock };
    if (!lock.owns_lock())
        return std::nullopt;
    return list.names;
}

std::unique_lock<std::shared_mutex> hold_player_names()
{
    return std::unique_lock { name_list().mutex };
}

void forget_player_names()
{
    auto& list = name_list();
    std::unique_lock lock { list.mutex };
    list.names.clear();
}

} // namespace hostwarden::reporter
