#pragma once

// The Discord webhook notifier: the URL rule every configured webhook must pass, one POST per attempt with at
// most three attempts for transient failures, and no webhook address in any error text.

#include <boost/asio/awaitable.hpp>
#include <chrono>
#include <cstdint>
#include <memory>
#include <optional>
#include <span>
#include <string>
#include <string_view>
#include <vector>
#include <ward/rt/http/exchange.h>
#include <ward/rt/http/status_reason.h>
#include <ward/core/seams/notifier.h>

namespace ward::api {

/// Webhook answers are read up to 64 KiB.
inline constexpr std::size_t webhook_body_cap = 65536;

/// Where webhooks may go and how the sender reaches them. The defaults are the chat service's four webhook hosts
/// and the system's trust store; tests add a loopback host, a CA file and a connect-to mapping.
struct WebhookSettings {
    std::vector<std::string> hosts { "discord.com", "discordapp.com", "ptb.discord.com", "canary.discord.com" };
    std::optional<std::string> ca_file;
    std::vector<std::string> connect_to;
    bool use_proxy { true };
    std::chrono::milliseconds attempt_timeout { 5000 };
    /// Multiplies every wait between attempts (tests shorten the waits; the logged backoff stays unscaled).
    double wait_scale { 1.0 };
};

/// The process-wide webhook settings; set once at start-up (or by a test) before notifiers are built.
WebhookSettings webhook_settings();
void set_webhook_settings(WebhookSettings settings);

/// "discord.com, discordapp.com, ptb.discord.com, or canary.discord.com" for the current hosts.
std::string webhook_hosts_phrase();

/// The URL rule: https, no user or password, port 443, no fragment, one of the webhook hosts (ASCII case
/// ignored, never an IP address), and the path /api/webhooks/<id>/<token>. A query is allowed.
bool is_discord_webhook_url(std::string_view text);
bool is_discord_webhook_url(std::string_view text, std::span<std::string const> hosts);

inline constexpr std::string_view webhook_redaction_marker = "<discord webhook url redacted>";

/// Replaces the URL, its path with query, and its token by the marker wherever they occur in the text.
std::string redact_webhook_url(std::string text, std::string_view url);

/// A Retry-After value in whole seconds: an optional "+" and decimal digits only, within 64 bits.
std::optional<std::uint64_t> parse_retry_after(std::optional<std::string> const& header);
inline std::optional<std::uint64_t> parse_retry_after(rt::http::Response const& response) { return parse_retry_after(response.retry_after); }

using rt::http::status_with_reason;

/// The result of one attempt.
struct AttemptOutcome {
    enum class Kind { Delivered, Permanent, Transient };
    Kind kind { Kind::Delivered };
    std::optional<core::CoreError> error;
    std::optional<std::chrono::seconds> retry_after;
};

/// The Notifier that posts each notification's text to one webhook. Never changes after creation.
class DiscordNotifier final : public core::Notifier {
public:
    static constexpr std::string_view refused_text = "refusing to post to a non-Discord webhook destination";
    static constexpr std::string_view client_build_failure = "could not build the Discord HTTP client: ";
    static constexpr int max_attempts = 3;
    static constexpr std::chrono::milliseconds default_backoff { 500 };
    static constexpr std::chrono::milliseconds max_backoff { 2000 };

    DiscordNotifier(std::string url, WebhookSettings settings);

    /// Posts the notification's text with post_with_retry.
    boost::asio::awaitable<core::CoreErrorOr<void>> notify(core::Notification notification) override;
    /// Up to three attempts; a permanent failure ends at once.
    boost::asio::awaitable<core::CoreErrorOr<void>> post_with_retry(std::string text) const;
    boost::asio::awaitable<AttemptOutcome> post_once(std::string text) const;

    std::string const& url() const { return m_url; }

private:
    std::string m_url;
    std::optional<std::string> m_unusable; // Why nothing can be sent, when libcurl could not be initialised.
    WebhookSettings m_settings;
};

/// A notifier for the webhook, built with the current webhook settings; creation never fails.
std::shared_ptr<DiscordNotifier> build_discord_client(std::string url);

/// The request body: {"content":<text>,"allowed_mentions":{"parse":[]}}, compact, in that order.
std::string webhook_body(std::string_view text);

} // namespace ward::api
