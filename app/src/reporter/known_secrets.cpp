#include <hostwarden/reporter/known_secrets.h>

namespace hostwarden::reporter {

namespace {

struct SecretLists {
    std::shared_mutex mutex;
    std::vector<std::string> instances;
    std::vector<std::string> sessions;
};

SecretLists& secret_lists()
{
    static SecretLists lists;
    return lists;
}

} // namespace

void replace_instance_secrets(std::span<std::string const> passwords)
{
    std::vector<std::string> kept;
    for (auto const& password : passwords)
        if (password.size() >= min_secret_length)
            kept.push_back(password);
    auto& lists = secret_lists();
    {
        // The feed calls this after every burst of events: the writer's lock, which a crash report would find held
        // and so leave the list out, is taken only for a real change.
        std::shared_lock reading { lists.mutex };
        if (lists.instances == kept)
            return;
    }
    std::unique_lock lock { lists.mutex };
    lists.instances = std::move(kept);
}

void remember_session_secret(std::string_view secret)
{
    if (secret.size() < min_secret_length)
        return;
    auto& lists = secret_lists();
    std::unique_lock lock { lists.mutex };
    lists.sessions.emplace_back(secret);
    if (lists.sessions.size() > session_secrets_limit)
        lists.sessions.erase(lists.sessions.begin(), lists.sessions.end() - session_secrets_limit);
}

std::optional<std::vector<std::string>> try_known_secrets()
{
    auto& lists = secret_lists();
    std::shared_lock lock { lists.mutex, std::try_to_lock };
    if (!lock.owns_lock())
        return std::nullopt;
    std::vector<std::string> all = lists.instances;
    all.insert(all.end(), lists.sessions.begin(), lists.sessions.end());
    return all;
}

std::unique_lock<std::shared_mutex> hold_known_secrets()
{
    return std::unique_lock { secret_lists().mutex };
}

void forget_known_secrets()
{
    auto& lists = secret_lists();
    std::unique_lock lock { lists.mutex };
    lists.instances.clear();
    lists.sessions.clear();
}

} // namespace hostwarden::reporter
