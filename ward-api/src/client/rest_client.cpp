#include <boost/asio/steady_timer.hpp>
#include <boost/asio/this_coro.hpp>
#include <boost/asio/use_awaitable.hpp>
#include <fmt/format.h>
#include <nlohmann/json.hpp>
#include <ward/api/rest_client.h>
#include <ward/rt/http/perform_async.h>
#include <ward/rt/log.h>
#include "decode.h"

namespace ward::api {

namespace asio = boost::asio;
namespace http = rt::http;
using core::CoreErrorOr;
using http::Method;

namespace {

constexpr std::string_view log_target = "ward_api::client";
constexpr int max_retries = 2;

std::chrono::seconds whole_seconds(std::chrono::milliseconds budget)
{
    return std::chrono::duration_cast<std::chrono::seconds>(budget);
}

// Compact, keys in ascending order (nlohmann's objects are sorted); invalid UTF-8 in a text becomes U+FFFD.
std::string compact(nlohmann::json const& value) { return value.dump(-1, ' ', false, nlohmann::json::error_handler_t::replace); }

// Builds an object from name and value pairs.
template<typename... Members>
std::string object_of(Members&&... members)
{
    nlohmann::json body = nlohmann::json::object();
    ((body[members.first] = std::move(members.second)), ...);
    return compact(body);
}

template<typename T>
CoreErrorOr<T> to_core(ApiResult<T> result)
{
    if (!result)
        return core::fail(to_core_error(result.error()));
    if constexpr (std::is_void_v<T>)
        return {};
    else
        return std::move(*result);
}

// The decoded answer; the first failure of a run of them is logged, a run per kind of answer (the one Decode error says nothing of why).
template<typename T>
CoreErrorOr<T> logged_decode(ApiResult<T> decoded, std::string_view answer, std::size_t bytes, std::atomic<bool>& failing)
{
    if (decoded) {
        failing.store(false, std::memory_order_relaxed);
        return std::move(*decoded);
    }
    if (!failing.exchange(true, std::memory_order_relaxed))
        rt::log::warn(log_target, RestClient::decode_warning, { { "answer", answer }, { "bytes", bytes } });
    return core::fail(to_core_error(decoded.error()));
}

} // namespace

std::string rest_body_text(http::CappedText const& body)
{
    if (!body.truncated)
        return body.text;
    return fmt::format("{}... (truncated at {} bytes)", body.text, rest_body_cap);
}

std::string base64_encode(std::string_view bytes)
{
    static constexpr char alphabet[] = "ABCDEFGHIJKLMNOPQRSTUVWXYZabcdefghijklmnopqrstuvwxyz0123456789+/";
    std::string out;
    out.reserve((bytes.size() + 2) / 3 * 4);
    std::size_t i = 0;
    for (; i + 2 < bytes.size(); i += 3) {
        std::uint32_t n = (std::uint8_t(bytes[i]) << 16) | (std::uint8_t(bytes[i + 1]) << 8) | std::uint8_t(bytes[i + 2]);
        out += alphabet[(n >> 18) & 63];
        out += alphabet[(n >> 12) & 63];
        out += alphabet[(n >> 6) & 63];
        out += alphabet[n & 63];
    }
    if (i + 1 == bytes.size()) {
        std::uint32_t n = std::uint8_t(bytes[i]) << 16;
        out += alphabet[(n >> 18) & 63];
        out += alphabet[(n >> 12) & 63];
        out += "==";
    } else if (i + 2 == bytes.size()) {
        std::uint32_t n = (std::uint8_t(bytes[i]) << 16) | (std::uint8_t(bytes[i + 1]) << 8);
        out += alphabet[(n >> 18) & 63];
        out += alphabet[(n >> 12) & 63];
        out += alphabet[(n >> 6) & 63];
        out += '=';
    }
    return out;
}

RestClient::RestClient(std::uint16_t rest_port, std::string password, RestProfile profile, core::RestListenerProofHandle proof)
    : m_base(fmt::format("http://127.0.0.1:{}/v1/api/", rest_port))
    , m_password(std::move(password))
    , m_profile(profile)
    , m_port(rest_port)
    , m_proof(std::move(proof))
{
    if (auto ready = http::libcurl_ready(); !ready)
        m_unusable = fmt::format("{}{}", client_build_failure, ready.error().message);
}

RestClient new_rest_client(core::InstanceSpec const& spec)
{
    return RestClient { spec.ports.rest, spec.admin_password, RestProfile::control() };
}

core::ControlPlaneHandle box_rest_client(core::InstanceSpec const& spec, core::RestListenerProofHandle proof)
{
    return std::make_shared<RestClient>(spec.ports.rest, spec.admin_password, RestProfile::control(), std::move(proof));
}

core::ControlPlaneHandle box_poll_rest_client(core::InstanceSpec const& spec, core::RestListenerProofHandle proof)
{
    return std::make_shared<RestClient>(spec.ports.rest, spec.admin_password, RestProfile::polling(), std::move(proof));
}

void RestClient::warn_if_poll_profiled(std::string_view call) const
{
    if (!m_profile.poll)
        return;
    rt::log::warn(log_target, poll_warning, { { "call", call }, { "timeout_secs", whole_seconds(m_profile.timeout).count() } });
}

asio::awaitable<ApiResult<http::Response>> RestClient::send_with_retry(Method method, std::string path,
    std::optional<std::string> json_body, bool retry_allowed)
{
    int retries = 0;
    for (;;) {
        if (m_unusable)
            co_return std::unexpected(Error::client_config(*m_unusable));
        http::Request request;
        request.method = method;
        request.url = m_base + path;
        // Loopback only, never through a proxy, and no protocol but plain HTTP.
        request.route = { .schemes = http::Schemes::Http, .proxy = http::Proxy::Never, .ca_file = {}, .connect_to = {} };
        request.timeout = m_profile.timeout;
        request.body_cap = rest_body_cap;
        request.headers.push_back("Authorization: Basic " + base64_encode(fmt::format("{}:{}", user, m_password)));
        if (json_body) {
            request.headers.emplace_back("Content-Type: application/json");
            request.body = *json_body;
        } else if (method == Method::Post) {
            // An empty POST: Content-Length 0 and no form content type of libcurl's own.
            request.headers.emplace_back("Content-Type:");
            request.body = std::string {};
        }
        // Nothing answers "Expect: 100-continue" on these servers; never wait for it.
        request.headers.emplace_back("Expect:");
        // Each exchange is a connection of its own, so every request is judged on the connection it will use,
        // after the connection is made (whoever holds the port then is who would read the password).
        // The refusal's kind is read back once the exchange is over (the vetter runs on the exchange's thread).
        auto refusal = std::make_shared<core::RestListenerVerdict::Kind>(core::RestListenerVerdict::Kind::Unprovable);
        if (m_proof)
            request.vet_connection = [proof = m_proof, port = m_port, refusal](http::Connection const&) -> std::optional<std::string> {
                auto verdict = proof->prove(port);
                if (verdict.kind == core::RestListenerVerdict::Kind::Proven)
                    return std::nullopt;
                *refusal = verdict.kind;
                return std::move(verdict.text);
            };

        // NB: each awaitable is made before it is awaited; g++ 12 mishandles by-value arguments of a coroutine
        // call written inside the co_await expression (PR 99576).
        auto exchange = http::perform_async(std::move(request));
        auto outcome = co_await std::move(exchange);
        if (outcome)
            co_return std::move(*outcome);

        // Refused before a byte was sent: never retried, and a write refused so is known not to have happened.
        if (outcome.error().vetoed)
            co_return std::unexpected(*refusal == core::RestListenerVerdict::Kind::Foreign ? Error::listener_foreign(std::move(outcome.error().text))
                                                                                             : Error::listener_unproven(std::move(outcome.error().text)));
        Error error;
        switch (outcome.error().kind) {
        case http::FailureKind::Timeout:
            error = Error::timeout(whole_seconds(m_profile.timeout));
            break;
        case http::FailureKind::Connect:
            error = Error::connection_refused();
            break;
        case http::FailureKind::Other:
            error = Error::transport(outcome.error().text);
            break;
        }
        if (method == Method::Post && (error.kind == ErrorKind::Timeout || error.kind == ErrorKind::Transport))
            error = Error::outcome_unknown();
        bool retryable = error.kind == ErrorKind::ConnectionRefused || error.kind == ErrorKind::Transport;
        if (!retryable || !retry_allowed || retries >= max_retries)
            co_return std::unexpected(std::move(error));
        ++retries;
        asio::steady_timer timer { co_await asio::this_coro::executor, m_profile.retry_delay };
        co_await timer.async_wait(asio::use_awaitable);
    }
}

asio::awaitable<ApiResult<std::string>> RestClient::get_text(std::string path)
{
    auto sending = send_with_retry(Method::Get, std::move(path), std::nullopt, !m_profile.poll);
    auto response = co_await std::move(sending);
    if (!response)
        co_return std::unexpected(std::move(response).error());
    if (response->status == 401)
        co_return std::unexpected(Error::bad_password());
    if (response->body_failure)
        co_return std::unexpected(Error::transport(response->body_failure->text));
    auto text = rest_body_text(response->body.finish());
    if (response->status < 200 || response->status > 299)
        co_return std::unexpected(Error::http_status(response->status, std::move(text)));
    co_return text;
}

asio::awaitable<ApiResult<void>> RestClient::post(std::string path, std::optional<std::string> json_body)
{
    auto sending = send_with_retry(Method::Post, std::move(path), std::move(json_body), false);
    auto response = co_await std::move(sending);
    if (!response)
        co_return std::unexpected(std::move(response).error());
    // The body is read whatever the status; a failure while reading it only leaves it empty.
    auto text = response->body_failure ? std::string {} : rest_body_text(response->body.finish());
    if (response->status == 401)
        co_return std::unexpected(Error::bad_password());
    if (response->status >= 200 && response->status <= 299)
        co_return ApiResult<void> {};
    co_return std::unexpected(Error::http_status(response->status, std::move(text)));
}

asio::awaitable<CoreErrorOr<core::ServerInfo>> RestClient::info()
{
    auto reading = get_text("info");
    auto text = co_await std::move(reading);
    if (!text)
        co_return core::fail(to_core_error(text.error()));
    co_return logged_decode(decode_server_info(*text), "info", text->size(), m_decode_failing->info);
}

asio::awaitable<CoreErrorOr<std::vector<core::PlayerInfo>>> RestClient::players()
{
    auto reading = get_text("players");
    auto text = co_await std::move(reading);
    if (!text)
        co_return core::fail(to_core_error(text.error()));
    co_return logged_decode(decode_players(*text), "players", text->size(), m_decode_failing->players);
}

asio::awaitable<CoreErrorOr<core::ServerMetrics>> RestClient::metrics()
{
    auto reading = get_text("metrics");
    auto text = co_await std::move(reading);
    if (!text)
        co_return core::fail(to_core_error(text.error()));
    co_return logged_decode(decode_metrics(*text), "metrics", text->size(), m_decode_failing->metrics);
}

asio::awaitable<CoreErrorOr<void>> RestClient::announce(std::string message)
{
    auto posting = post("announce", object_of(std::pair { "message", std::move(message) }));
    co_return to_core(co_await std::move(posting));
}

asio::awaitable<CoreErrorOr<void>> RestClient::save()
{
    warn_if_poll_profiled("save");
    auto posting = post("save", std::nullopt);
    co_return to_core(co_await std::move(posting));
}

asio::awaitable<CoreErrorOr<void>> RestClient::shutdown(std::string message, std::uint32_t waittime_secs)
{
    warn_if_poll_profiled("shutdown");
    auto posting = post("shutdown", object_of(std::pair { "message", std::move(message) }, std::pair { "waittime", waittime_secs }));
    co_return to_core(co_await std::move(posting));
}

asio::awaitable<CoreErrorOr<void>> RestClient::force_stop()
{
    warn_if_poll_profiled("force_stop");
    auto posting = post("stop", std::nullopt);
    co_return to_core(co_await std::move(posting));
}

asio::awaitable<CoreErrorOr<void>> RestClient::kick(std::string userid, std::string message)
{
    auto posting = post("kick", object_of(std::pair { "message", std::move(message) }, std::pair { "userid", std::move(userid) }));
    co_return to_core(co_await std::move(posting));
}

asio::awaitable<CoreErrorOr<void>> RestClient::ban(std::string userid, std::string message)
{
    auto posting = post("ban", object_of(std::pair { "message", std::move(message) }, std::pair { "userid", std::move(userid) }));
    co_return to_core(co_await std::move(posting));
}

asio::awaitable<CoreErrorOr<void>> RestClient::unban(std::string userid)
{
    auto posting = post("unban", object_of(std::pair { "userid", std::move(userid) }));
    co_return to_core(co_await std::move(posting));
}

} // namespace ward::api
