#pragma once

// Cleaning the free text of a crash report (its message and log tail) before it is stored: known values (machine
// and user names, the profile and data folders, webhook addresses and their tokens, player names, the secrets of
// known_secrets.h), values of keys that name a secret, user-profile and /home paths, UNC hosts, URL paths and
// credentials, UUIDs. Six passes, each one walk over the text; it never fails and never waits: a process-wide list
// whose writer holds it is left out of that call. Webhooks and secrets are found also JSON-escaped or
// percent-encoded, and a key's unquoted value runs to the end of its value (the end of its query parameter, JSON
// word or enclosing string, else of its line), so no punctuation inside a password leaves its rest in the clear.

#include <filesystem>
#include <mutex>
#include <optional>
#include <shared_mutex>
#include <span>
#include <string>
#include <string_view>
#include <vector>

namespace hostwarden::reporter {

/// A needle (at least 2 bytes) and the label that replaces it.
struct RedactionValue {
    std::string needle;
    std::string label;

    bool operator==(RedactionValue const&) const = default;
};

/// Appends (value trimmed, label) when the trimmed value has at least 2 bytes.
void push_redaction_value(std::vector<RedactionValue>& values, std::string_view value, std::string_view label);

/// The webhooks of `app.json` under the settings lock: the global one, then each instance's override in key
/// order; empty when the file cannot be read. Blocking.
std::vector<std::string> collect_redaction_values(std::filesystem::path const& data_root);

/// The fixed list of start-up, in its order: $COMPUTERNAME and $HOSTNAME "<host>", $HOME "<profile>", $USER and
/// $LOGNAME "<user>", the data folder "<data_root>", the host name up to its first dot and whole "<host>", then
/// each webhook "<webhook>". Blocking.
std::vector<RedactionValue> fixed_redaction_values(std::filesystem::path const& data_root);

/// Replaces the `configured_webhooks` list with the webhooks of `app.json` now. Blocking.
void refresh_redaction_values(std::filesystem::path const& data_root);

/// The `configured_webhooks` list, or none while its writer holds it.
std::optional<std::vector<std::string>> try_configured_webhooks();
void replace_configured_webhooks(std::vector<std::string> webhooks);
/// Holds the list as its writer does (tests).
std::unique_lock<std::shared_mutex> hold_configured_webhooks();

/// The six passes over `text` with the fixed list, then the known player names, the configured webhooks and the
/// known secrets.
std::string redact_report_text(std::string_view text, std::span<RedactionValue const> fixed);

} // namespace hostwarden::reporter
