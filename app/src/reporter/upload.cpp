#include <boost/asio/post.hpp>
#include <expected>
#include <fmt/format.h>
#include <hostwarden/reporter/crash_report.h>
#include <hostwarden/reporter/pending_reports.h>
#include <hostwarden/reporter/reporter.h>
#include <hostwarden/reporter/upload.h>
#include <hostwarden/version.h>
#include <mutex>
#include <ward/core/model/uuid.h>
#include <ward/rt/atomic_file.h>
#include <ward/rt/blocking.h>
#include <ward/rt/http/exchange.h>
#include <ward/rt/json.h>
#include <ward/rt/log.h>

#ifndef HOSTWARDEN_CRASH_REPORT_HOST
#    define HOSTWARDEN_CRASH_REPORT_HOST "crash.hostwarden.invalid"
#endif

namespace hostwarden::reporter {

namespace {

namespace http = ward::rt::http;

constexpr std::size_t receipt_limit = 4096;

CrashEndpoint default_endpoint()
{
    CrashEndpoint endpoint;
    endpoint.url = "https://" HOSTWARDEN_CRASH_REPORT_HOST "/api/v1/crash-reports";
    return endpoint;
}

struct EndpointCell {
    std::mutex mutex;
    CrashEndpoint endpoint = default_endpoint();
};

EndpointCell& endpoint_cell()
{
    static EndpointCell cell;
    return cell;
}

void log_info(std::string_view message, std::initializer_list<ward::rt::log::Field> fields = {})
{
    ward::rt::log::info(reporter_log_target, message, fields);
}

// The first length bound the report exceeds, or none.
bool within_bounds(CrashReport const& report)
{
    auto over = [](std::optional<std::string> const& text, std::size_t limit) { return text && text->size() > limit; };
    return report.app_version.size() <= 32 && report.os.size() <= 64 && report.os_version.size() <= 64 && report.arch.size() <= 64
        && report.message.size() <= message_limit && report.reported_at.size() <= 64 && !over(report.context, 2048)
        && !over(report.log_tail, 196608);
}

// The receipt's id, or the reason it is not a receipt.
std::expected<std::string, std::string> read_receipt(http::Response const& response)
{
    if (response.body_failure)
        return std::unexpected(fmt::format("transport error while reading response: {}", response.body_failure->text));
    if (response.body.truncated())
        return std::unexpected(fmt::format("response body exceeded {} bytes", receipt_limit));
    auto const bytes = std::move(http::CappedBody { response.body }).take_bytes();
    std::string_view const text { reinterpret_cast<char const*>(bytes.data()), bytes.size() };
    auto parsed = ward::rt::json::parse(text, ward::rt::json::Duplicates::Refuse);
    if (!parsed)
        return std::unexpected(fmt::format("could not parse response body: {}", parsed.error().message));
    if (!parsed->is_object())
        return std::unexpected(std::string { "could not parse response body: the receipt is not a JSON object" });
    auto const id = parsed->find("id");
    if (id == parsed->end() || !id->is_string())
        return std::unexpected(std::string { "could not parse response body: the receipt has no id" });
    auto const value = id->get<std::string>();
    if (!ward::core::Uuid::parse(value))
        return std::unexpected(std::string { "could not parse response body: the receipt's id is not a UUID" });
    return value;
}

void send_one(std::filesystem::path const& path, CrashEndpoint const& endpoint)
{
    auto bytes = ward::rt::read_file(path);
    if (!bytes)
        return; // Gone or unreadable: it stays for the next launch.
    if (!ward::rt::json::parse(*bytes, ward::rt::json::Duplicates::Allow)) {
        std::error_code ignored;
        std::filesystem::remove(path, ignored);
        log_info("discarded a pending crash report that is not a JSON document");
        return;
    }
    auto report = read_crash_report(*bytes);
    if (!report || report->schema != 1 || !within_bounds(*report)) {
        set_aside_report(path);
        return;
    }

    http::Request request;
    request.method = http::Method::Post;
    request.url = endpoint.url;
    request.headers = { "content-type: application/json", fmt::format("user-agent: Hostwarden/{}", version_text) };
    request.body = std::move(*bytes);
    request.route = http::Route { .schemes = http::Schemes::Https, .proxy = endpoint.use_proxy ? http::Proxy::FromEnvironment : http::Proxy::Never, .ca_file = endpoint.ca_file,
                                  .connect_to = endpoint.connect_to };
    request.timeout = endpoint.timeout;
    request.body_cap = receipt_limit;
    request.read_body = http::ReadBody::OnlySuccess;
    auto answer = http::perform(request);
    if (!answer) {
        log_info("crash report could not be sent; keeping it for the next launch", { { "error", answer.error().text } });
        return;
    }
    if (answer->status == 202) {
        auto receipt = read_receipt(*answer);
        if (!receipt) {
            log_info("a 202 without a readable receipt is not an acceptance; keeping the report", { { "error", receipt.error() } });
            return;
        }
        std::error_code ignored;
        std::filesystem::remove(path, ignored);
        log_info("crash report sent", { { "report_id", *receipt } });
        return;
    }
    if (answer->status == 422) {
        set_aside_report(path);
        log_info("crash report rejected as invalid (422); quarantined instead of retried forever");
        return;
    }
    log_info("crash report was not accepted; keeping it for the next launch", { { "status", std::to_string(answer->status) } });
}

} // namespace

CrashEndpoint crash_endpoint()
{
    auto& cell = endpoint_cell();
    std::lock_guard lock { cell.mutex };
    return cell.endpoint;
}

void set_crash_endpoint(CrashEndpoint endpoint)
{
    auto& cell = endpoint_cell();
    std::lock_guard lock { cell.mutex };
    cell.endpoint = std::move(endpoint);
}

void set_aside_report(std::filesystem::path const& path)
{
    auto target = path;
    target += std::string { unsupported_suffix };
    std::error_code ec;
    std::filesystem::rename(path, target, ec);
    if (ec) {
        log_info("could not set aside an unreadable pending crash report", { { "error", ec.message() } });
        return;
    }
    log_info("kept a pending crash report this build cannot read; it is set aside rather than deleted, and nothing reads it again — rename it back to send it",
             { { "path", target.string() } });
    prune_oldest_reports(list_pending_reports(path.parent_path(), unsupported_suffix), 3);
}

void upload_pending_reports(std::filesystem::path const& reporter_dir, bool enabled)
{
    if (!enabled)
        return;
    auto const pending = list_pending_reports(reporter_dir, pending_suffix);
    if (pending.empty())
        return;
    if (auto ready = http::libcurl_ready(); !ready) {
        ward::rt::log::warn(reporter_log_target, "crash reporter could not build an HTTP client", { { "error", ready.error().message } });
        return;
    }
    auto const endpoint = crash_endpoint();
    for (auto const& path : pending)
        send_one(path, endpoint);
}

void spawn_crash_reporter(std::filesystem::path reporter_dir, bool enabled)
{
    boost::asio::post(ward::rt::blocking_pool(), [reporter_dir = std::move(reporter_dir), enabled] { upload_pending_reports(reporter_dir, enabled); });
}

} // namespace hostwarden::reporter
