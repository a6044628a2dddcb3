#pragma once

// The typed client of one game server's REST admin API: plain HTTP to 127.0.0.1 at the instance's REST port,
// basic authentication as "admin". It is the ControlPlane the actor and the commands hold; they never see HTTP.

#include <atomic>
#include <chrono>
#include <cstdint>
#include <memory>
#include <optional>
#include <string>
#include <string_view>
#include <ward/api/error.h>
#include <ward/rt/http/exchange.h>
#include <ward/core/model/instance_spec.h>
#include <ward/core/seams/control_plane.h>
#include <ward/core/seams/rest_listener_proof.h>

namespace ward::api {

/// REST answers are read up to 1 MiB; the rest is never waited for.
inline constexpr std::size_t rest_body_cap = 1048576;

/// The REST form of a kept body: cut bodies get "... (truncated at 1048576 bytes)" after the kept text.
std::string rest_body_text(rt::http::CappedText const&);

/// The per-request budget and whether this is the short-budget client of the status polls.
struct RestProfile {
    std::chrono::milliseconds timeout { 60000 };
    bool poll { false };
    /// The wait between the attempts of a retried GET.
    std::chrono::milliseconds retry_delay { 250 };

    static RestProfile control() { return {}; }
    static RestProfile polling() { return { std::chrono::milliseconds(5000), true }; }
};

/// The REST client of one server. It never changes after construction and may be used by many tasks at once.
class RestClient final : public core::ControlPlane {
public:
    static constexpr std::string_view user = "admin";
    static constexpr std::string_view client_build_failure = "could not build the REST HTTP client: ";
    static constexpr std::string_view decode_warning
        = "the server's answer could not be decoded; later answers that fail the same way are not logged until one decodes again";
    static constexpr std::string_view poll_warning
        = "ward-api: a control-class call ran on a poll-profiled RestClient, whose timeout budget may be too short for it (B-18)";

    /// Never fails: a client that cannot be built keeps the reason and every operation answers ClientConfig.
    /// With a proof, no request goes out on a connection whose listener it does not prove to be the server's:
    /// such a request fails ListenerUnproven with nothing sent. Without one, every listener is trusted.
    RestClient(std::uint16_t rest_port, std::string password, RestProfile profile, core::RestListenerProofHandle proof = nullptr);

    boost::asio::awaitable<core::CoreErrorOr<core::ServerInfo>> info() override;
    boost::asio::awaitable<core::CoreErrorOr<std::vector<core::PlayerInfo>>> players() override;
    boost::asio::awaitable<core::CoreErrorOr<core::ServerMetrics>> metrics() override;
    boost::asio::awaitable<core::CoreErrorOr<void>> announce(std::string message) override;
    boost::asio::awaitable<core::CoreErrorOr<void>> save() override;
    boost::asio::awaitable<core::CoreErrorOr<void>> shutdown(std::string message, std::uint32_t waittime_secs) override;
    boost::asio::awaitable<core::CoreErrorOr<void>> force_stop() override;
    boost::asio::awaitable<core::CoreErrorOr<void>> kick(std::string userid, std::string message) override;
    boost::asio::awaitable<core::CoreErrorOr<void>> ban(std::string userid, std::string message) override;
    boost::asio::awaitable<core::CoreErrorOr<void>> unban(std::string userid) override;

    /// "http://127.0.0.1:<port>/v1/api/".
    std::string const& base() const { return m_base; }
    std::chrono::milliseconds timeout() const { return m_profile.timeout; }
    bool poll() const { return m_profile.poll; }

    // The same operations with the client's own error, for code that matches on it (a Status body, for example).
    boost::asio::awaitable<ApiResult<std::string>> get_text(std::string path);
    boost::asio::awaitable<ApiResult<void>> post(std::string path, std::optional<std::string> json_body);

private:
    boost::asio::awaitable<ApiResult<rt::http::Response>> send_with_retry(rt::http::Method method, std::string path,
        std::optional<std::string> json_body, bool retry_allowed);
    void warn_if_poll_profiled(std::string_view call) const;

    std::string m_base;
    std::string m_password; // A secret: only ever in the Authorization header.
    std::optional<std::string> m_unusable; // Why no request can be sent, when libcurl could not be initialised.
    RestProfile m_profile;
    std::uint16_t m_port { 0 };
    core::RestListenerProofHandle m_proof;
    // Set while the answers of one kind fail to decode, so a poll that repeats the failure logs it once (copies
    // share them). One flag per kind: a poll asks for every kind in turn, and a good answer of one kind says
    // nothing of another's run.
    struct DecodeRuns {
        std::atomic<bool> info { false };
        std::atomic<bool> players { false };
        std::atomic<bool> metrics { false };
    };
    std::shared_ptr<DecodeRuns> m_decode_failing { std::make_shared<DecodeRuns>() };
};

/// The control profile: 60 s per request, connection failures of GETs retried.
RestClient new_rest_client(core::InstanceSpec const& spec);
core::ControlPlaneHandle box_rest_client(core::InstanceSpec const& spec, core::RestListenerProofHandle proof = nullptr);
/// The poll profile: 5 s per request, nothing retried.
core::ControlPlaneHandle box_poll_rest_client(core::InstanceSpec const& spec, core::RestListenerProofHandle proof = nullptr);

/// Standard Base64 (RFC 4648 alphabet, padded).
std::string base64_encode(std::string_view bytes);

} // namespace ward::api
