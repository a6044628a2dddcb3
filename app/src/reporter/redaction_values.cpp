#include <cstdlib>
#include <hostwarden/appsettings/app_settings_store.h>
#include <hostwarden/reporter/redaction.h>
#include <unistd.h>
#include <ward/rt/utf8.h>

namespace hostwarden::reporter {

namespace {

void push_environment(std::vector<RedactionValue>& values, char const* name, std::string_view label)
{
    // NB: getenv here runs on the set-up thread before other threads change the environment.
    char const* value = std::getenv(name);
    if (!value)
        return;
    std::string_view const text { value };
    if (ward::rt::utf8::valid_prefix_length(text) == text.size())
        push_redaction_value(values, text, label);
}

} // namespace

std::vector<std::string> collect_redaction_values(std::filesystem::path const& data_root)
{
    std::vector<std::string> webhooks;
    auto settings = appsettings::load_app_settings_locked(appsettings::AppSettingsStore { data_root / "app.json" });
    if (!settings)
        return webhooks;
    if (settings->discord_webhook_url)
        webhooks.push_back(*settings->discord_webhook_url);
    for (auto const& [id, prefs] : settings->instances)
        if (prefs.webhook_override)
            webhooks.push_back(*prefs.webhook_override);
    return webhooks;
}

std::vector<RedactionValue> fixed_redaction_values(std::filesystem::path const& data_root)
{
    std::vector<RedactionValue> values;
    push_environment(values, "COMPUTERNAME", "<host>");
    push_environment(values, "HOSTNAME", "<host>");
    push_environment(values, "HOME", "<profile>");
    push_environment(values, "USER", "<user>");
    push_environment(values, "LOGNAME", "<user>");
    auto const root = data_root.native();
    if (ward::rt::utf8::valid_prefix_length(root) == root.size())
        push_redaction_value(values, root, "<data_root>");
    // NB: the host name as the system holds it; no name service is asked at start-up.
    char host[257] {};
    if (::gethostname(host, 256) == 0) {
        std::string_view const whole { host };
        if (ward::rt::utf8::valid_prefix_length(whole) == whole.size()) {
            push_redaction_value(values, whole.substr(0, whole.find('.')), "<host>");
            push_redaction_value(values, whole, "<host>");
        }
    }
    for (auto const& webhook : collect_redaction_values(data_root))
        push_redaction_value(values, webhook, "<webhook>");
    return values;
}

void refresh_redaction_values(std::filesystem::path const& data_root)
{
    std::vector<std::string> kept;
    for (auto& webhook : collect_redaction_values(data_root))
        if (webhook.size() >= 2)
            kept.push_back(std::move(webhook));
    replace_configured_webhooks(std::move(kept));
}

} // namespace hostwarden::reporter
