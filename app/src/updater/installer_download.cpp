/*
 * Downloads the installer of a checked release into memory, verifies it and leaves it staged on
 * disk for launch_installer. The bytes must pass the minisign check before they are written out,
 * and the written file is then verified again together with the catalog entry and the publisher
 * pins. The request's callbacks and the coroutine share one heap object, and progress goes out as
 * a thinned series of install states. A returned sentence means failure; an empty result means the
 * installer is in the context.
 */
#include <hostwarden/release_trust/origin_client.h>
#include <hostwarden/updater/installer_download.h>
#include <hostwarden/updater/release_verification.h>
#include <limits>
#include <ward/rt/blocking.h>
#include <ward/rt/http/perform_async.h>
#include <ward/rt/log.h>
#include <ward/rt/utf8.h>
#include <ward/tansy/minisign.h>

namespace hostwarden::updater {

namespace {

namespace log = ward::rt::log;
namespace http = ward::rt::http;

std::string const download_failure = "The update could not be downloaded, so nothing was installed and no server was touched.";
std::string const signature_failure { release_trust::unverified_sentence };

// Which step of the download failed; its name is the logged error.
enum class DownloadStep { Transport, Signature };

// Logs the failed step and gives back its sentence, so that a caller can co_return the result
// directly.
std::optional<std::string> download_failed(DownloadStep step)
{
    bool const transport = step == DownloadStep::Transport;
    std::string_view const name = transport ? "Transport" : "Signature";
    log::error(log_target, "the bounded update download or its signature check failed", { { "error", name } });
    return transport ? download_failure : signature_failure;
}

// What the download's callbacks share; they run on the blocking pool while the install awaits.
struct Download {
    std::string bytes;
    std::optional<ProgressThinner> progress;
};

} // namespace

// Tells whether this chunk is worth a report: progress_step bytes have come since the last one, or
// the total is exactly reached. With a step of 100 and a total of 250, chunks of 60, 60, 60, 60
// and 10 give reports at 120, 240 and 250.
bool ProgressThinner::add(std::uint64_t length)
{
    // Stops at the largest value and does not wrap. A wrapped count would fall below
    // m_last_reported, and the unsigned subtraction in the next test would give a huge number.
    m_received = length > std::numeric_limits<std::uint64_t>::max() - m_received ? std::numeric_limits<std::uint64_t>::max() : m_received + length;
    if (m_received - m_last_reported >= progress_step || (m_total && m_received == *m_total)) {
        m_last_reported = m_received;
        return true;
    }
    return false;
}

boost::asio::awaitable<std::optional<std::string>> fetch_installer(commands::StateMap const& state, InstallContext& install,
    UpdaterContext const& updater, release_trust::CheckedRelease const& release)
{
    auto const& public_key = updater.updater.pubkey;
    if (ward::rt::utf8::trim_white_space(public_key).empty())
        co_return signature_failure; // No key: not a single request.
    auto const& policy = updater.policy;
    auto route = release_trust::origin_route();
    // Shared because the callbacks go with the request into perform_async, while this coroutine
    // still needs the bytes afterwards.
    auto download = std::make_shared<Download>();
    http::Request request;
    request.url = release.offer.installer_url;
    request.headers = { "User-Agent: Hostwarden/" + updater.running_version };
    request.route.schemes = http::Schemes::Https;
    request.route.proxy = route.use_proxy ? http::Proxy::FromEnvironment : http::Proxy::Never;
    request.route.ca_file = route.ca_file;
    request.route.connect_to = route.connect_to;
    request.timeout = policy.download_timeout;
    request.body_cap = policy.download_cap;
    request.read_body = http::ReadBody::OnlySuccess;
    request.oversize = http::Oversize::Refuse;
    auto const cap = policy.download_cap;
    auto const* events = &state;
    // The announced length is only a hint for reserving memory, so it is limited by the cap: with
    // a cap of 200 MB and 5 GB announced, 200 MB are reserved.
    request.on_head = [download, cap](std::optional<std::uint64_t> length) {
        download->progress.emplace(length);
        if (length)
            download->bytes.reserve(static_cast<std::size_t>(std::min(*length, cap)));
    };
    request.sink = [download, events](std::span<std::byte const> chunk) {
        // Covers a body that arrives without on_head having run. The total is unknown then, and
        // only the step leads to reports.
        if (!download->progress)
            download->progress.emplace(std::nullopt);
        auto& progress = *download->progress;
        if (progress.add(chunk.size())) {
            auto total = progress.total() ? std::optional<double>(static_cast<double>(*progress.total())) : std::nullopt;
            report_install_state(*events, install::Downloading { static_cast<double>(progress.received()), total });
        }
        download->bytes.append(reinterpret_cast<char const*>(chunk.data()), chunk.size());
        return true;
    };
    auto outcome = co_await http::perform_async(std::move(request));
    if (!outcome && outcome.error().cancelled)
        co_return download_failure; // The operator's cancel won; this answer is dropped unseen and logs nothing.
    // Transport means more than a network error: a 404, a cut-off body or a refused chunk also
    // ends here and never gets as far as the signature check.
    if (!outcome || outcome->status < 200 || outcome->status > 299 || outcome->body.truncated() || outcome->sink_refused || outcome->body_failure)
        co_return download_failed(DownloadStep::Transport);
    auto bytes = std::move(download->bytes);
    auto signature = release.offer.installer_signature;
    // Runs on the pool because hashing a whole installer would hold up the executor. The captured
    // locals stay valid, as this coroutine is suspended until the result is in.
    auto verified = co_await ward::rt::on_blocking_pool(
        [&bytes, &public_key, &signature] { return ward::tansy::verify_minisign(public_key, bytes, signature); });
    if (verified != ward::tansy::MinisignOutcome::Verified)
        co_return download_failed(DownloadStep::Signature);
    log::info(log_target, "the update download finished and its release signature verified");

    auto const& entry = release.catalog.release;
    auto staged = co_await ward::rt::on_blocking_pool([&] { return stage_installer(bytes, release.offer.version, policy.temp_folder); });
    if (!staged)
        co_return staged.error();
    bytes = {};
    // What is verified now is the file on disk, not the bytes in memory, so damage done while
    // staging would be found as well.
    auto reason = co_await ward::rt::on_blocking_pool(
        [&] { return verify_staged_installer(*staged, signature, public_key, entry, policy.publisher_pins); });
    if (!reason)
        co_return reason.error();
    // A verdict was reached but isn't TrustedRelease. This differs from the error above, where no
    // verdict was reached and the error brings its own sentence.
    if (*reason != release_trust::AppSecurityReason::TrustedRelease) {
        log::error(log_target, "the staged installer failed release verification", { { "reason", release_trust::security_reason_name(*reason) } });
        co_return signature_failure; // The staged file goes with `staged`.
    }
    // Only an installer that passed both checks is put in the context; on an earlier return
    // launch_installer has nothing to take.
    install.put(std::move(*staged));
    co_return std::nullopt;
}

} // namespace hostwarden::updater
