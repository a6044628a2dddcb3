/*
 * Posts notification texts to a Discord webhook and retries failures that may pass. notify() hands
 * the text to post_with_retry(), which calls post_once() in a loop; post_once() sorts the result
 * into delivered, transient or permanent, and only a transient one leads to a wait and another
 * attempt. Settings are taken when the notifier is built, so later changes to the shared webhook
 * settings do not reach an existing one. Error texts that could carry the webhook address are
 * redacted before they leave post_once().
 */
#include <boost/asio/steady_timer.hpp>
#include <boost/asio/this_coro.hpp>
#include <boost/asio/use_awaitable.hpp>
#include <fmt/format.h>
#include <nlohmann/json.hpp>
#include <ward/api/discord.h>
#include <ward/rt/http/perform_async.h>
#include <ward/rt/log.h>

namespace ward::api {

namespace asio = boost::asio;
namespace http = rt::http;
using core::CoreError;
using core::CoreErrorOr;

namespace {

constexpr std::string_view notify_target = "ward_api::notify";

// Whole seconds are shown as seconds and anything else as milliseconds: 2000 gives "2s", 1500
// gives "1500ms" and 0 gives "0s".
std::string backoff_text(std::chrono::milliseconds delay)
{
    if (delay.count() % 1000 == 0)
        return fmt::format("{}s", delay.count() / 1000);
    return fmt::format("{}ms", delay.count());
}

} // namespace

std::string webhook_body(std::string_view text)
{
    // The member order is fixed ("content" first), so the ordered form is used here.
    nlohmann::ordered_json body;
    body["content"] = std::string(text);
    // An empty "parse" list tells Discord to ping nobody, so a text containing @everyone is shown
    // without alerting anyone.
    body["allowed_mentions"] = nlohmann::ordered_json { { "parse", nlohmann::ordered_json::array() } };
    // With the replace handler, invalid UTF-8 in the text becomes the replacement character; the
    // default handler would throw.
    return body.dump(-1, ' ', false, nlohmann::ordered_json::error_handler_t::replace);
}

DiscordNotifier::DiscordNotifier(std::string url, WebhookSettings settings)
    : m_url(std::move(url))
    , m_settings(std::move(settings))
{
    // A constructor cannot return an error, so the failure is kept here and reported by
    // post_once() as a permanent one.
    if (auto ready = http::libcurl_ready(); !ready)
        m_unusable = fmt::format("{}{}", client_build_failure, ready.error().message);
}

std::shared_ptr<DiscordNotifier> build_discord_client(std::string url)
{
    return std::make_shared<DiscordNotifier>(std::move(url), webhook_settings());
}

asio::awaitable<AttemptOutcome> DiscordNotifier::post_once(std::string text) const
{
    using Kind = AttemptOutcome::Kind;
    // The address is checked on every attempt, before a request is built. A refusal is permanent,
    // since waiting cannot change the URL.
    if (!is_discord_webhook_url(m_url, m_settings.hosts))
        co_return AttemptOutcome { Kind::Permanent, CoreError::api(std::string(refused_text)), std::nullopt };
    if (m_unusable)
        co_return AttemptOutcome { Kind::Permanent, CoreError::api(fmt::format("Discord HTTP client is unavailable: {}", *m_unusable)), std::nullopt };

    http::Request request;
    request.method = http::Method::Post;
    request.url = m_url;
    // An empty "Expect:" makes curl leave that header out, so a post does not pause for a 100
    // Continue.
    request.headers = { "Content-Type: application/json", "Expect:" };
    request.body = webhook_body(text);
    request.route = {
        .schemes = http::Schemes::Https,
        .proxy = m_settings.use_proxy ? http::Proxy::FromEnvironment : http::Proxy::Never,
        .ca_file = m_settings.ca_file,
        .connect_to = m_settings.connect_to,
    };
    request.timeout = m_settings.attempt_timeout;
    request.body_cap = webhook_body_cap;
    request.read_body = http::ReadBody::UnlessSuccess;
    // NB: awaitables are made before they are awaited (g++ 12, PR 99576).
    auto exchange = http::perform_async(std::move(request));
    auto outcome = co_await std::move(exchange);
    if (!outcome) {
        // The exchange already removed the address from curl's text; the redaction also catches its parts.
        auto message = redact_webhook_url(fmt::format("discord webhook request failed: {}", outcome.error().text), m_url);
        co_return AttemptOutcome { Kind::Transient, CoreError::api(std::move(message)), std::nullopt };
    }
    auto status = outcome->status;
    if (status >= 200 && status <= 299)
        co_return AttemptOutcome { Kind::Delivered, std::nullopt, std::nullopt };

    std::optional<std::chrono::seconds> retry_after;
    if (auto seconds = parse_retry_after(*outcome)) {
        // Anything past the cap is waited as the cap anyway; clamping keeps the duration from overflowing.
        retry_after = std::chrono::seconds(std::min<std::uint64_t>(*seconds, 1u << 30));
    }
    std::string note;
    if (outcome->body_failure)
        note = "; response body could not be read";
    else if (outcome->body.truncated())
        note = fmt::format("; response body truncated at {} bytes", webhook_body_cap);
    auto message = fmt::format("discord webhook returned HTTP {}{}", status_with_reason(status), note);
    // Rate limiting (429) and server errors such as 503 are worth another try. Any other status
    // outside 2xx, such as 404 or a redirect, is permanent.
    bool transient = status == 429 || (status >= 500 && status <= 599);
    co_return AttemptOutcome { transient ? Kind::Transient : Kind::Permanent, CoreError::api(std::move(message)), retry_after };
}

// The text is taken by value, so it lives in the coroutine frame across all waits, and every
// attempt gets its own copy. The caller sees one result: success, the first permanent error, or
// the transient error of the last attempt.
asio::awaitable<CoreErrorOr<void>> DiscordNotifier::post_with_retry(std::string text) const
{
    for (int attempt = 1;; ++attempt) {
        auto attempt_once = post_once(text);
        auto outcome = co_await std::move(attempt_once);
        switch (outcome.kind) {
        case AttemptOutcome::Kind::Delivered:
            co_return CoreErrorOr<void> {};
        case AttemptOutcome::Kind::Permanent:
            co_return core::fail(std::move(*outcome.error));
        case AttemptOutcome::Kind::Transient:
            break;
        }
        // Tested before the wait, so the last failure is returned without a pointless delay.
        if (attempt >= max_attempts) {
            rt::log::warn(notify_target, fmt::format("discord webhook still failing after {} attempts; giving up", max_attempts),
                { { "attempts", max_attempts }, { "error", outcome.error->text() } });
            co_return core::fail(std::move(*outcome.error));
        }
        // The server's Retry-After wins over the default but is cut to max_backoff; a value of 0
        // means the next attempt follows at once.
        auto delay = outcome.retry_after
            ? std::min<std::chrono::milliseconds>(std::chrono::duration_cast<std::chrono::milliseconds>(*outcome.retry_after), max_backoff)
            : default_backoff;
        rt::log::debug(notify_target, "retrying discord webhook after a transient failure", { { "attempt", attempt }, { "backoff", backoff_text(delay) } });
        // wait_scale changes only the real wait, while the log line above shows the unscaled
        // delay. Fractions are dropped: 5 ms at a scale of 0.5 waits 2 ms.
        auto scaled = std::chrono::milliseconds(static_cast<std::int64_t>(static_cast<double>(delay.count()) * m_settings.wait_scale));
        asio::steady_timer timer { co_await asio::this_coro::executor, scaled };
        // With use_awaitable a cancelled wait throws, which leaves the loop without another
        // attempt.
        co_await timer.async_wait(asio::use_awaitable);
    }
}

asio::awaitable<CoreErrorOr<void>> DiscordNotifier::notify(core::Notification notification)
{
    auto posting = post_with_retry(notification.text());
    co_return co_await std::move(posting);
}

} // namespace ward::api
