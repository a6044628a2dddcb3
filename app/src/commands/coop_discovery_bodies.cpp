// The commands `coop_saves_discover` and `coop_saves_cancel`: one bounded scan for co-op worlds under the folder
// the operator chose, and the cancel the wizard sends when it closes. Both name the scan by the page's request id.

#include <hostwarden/commands/bodies.h>
#include <hostwarden/commands/id_args.h>
#include <hostwarden/error/cmd_err.h>
#include <hostwarden/wire/migration_records.h>
#include <ward/core/migration/discover.h>
#include <ward/core/save/quote.h>
#include <ward/rt/blocking.h>

namespace hostwarden::commands {

namespace {

namespace asio = boost::asio;
namespace fs = std::filesystem;
namespace migration = ward::core::migration;
using RequestId = std::array<std::uint8_t, 16>;

constexpr std::string_view discover_command = "coop_saves_discover";

// The scan's registration: it unregisters when the scan ends, and also when the work is dropped before it ran.
class Registration {
public:
    Registration(RequestId id, migration::CancelToken token) : m_id(id), m_token(std::move(token)) { }
    Registration(Registration&& other) noexcept : m_id(other.m_id), m_token(std::exchange(other.m_token, nullptr)) { }
    Registration& operator=(Registration&&) = delete;
    ~Registration() { release(); }
    migration::CancelToken const& token() const { return m_token; }
    void release()
    {
        if (m_token)
            migration::coop_discoveries().unregister(m_id, std::exchange(m_token, nullptr));
    }

private:
    RequestId m_id;
    migration::CancelToken m_token;
};

types::CoopSaveDiscoveryStopReasonDto stop_reason_dto(migration::DiscoveryStopReason reason)
{
    using enum migration::DiscoveryStopReason;
    switch (reason) {
    case Cancelled: return types::CoopSaveDiscoveryStopReasonDto::Cancelled;
    case TimeBudget: return types::CoopSaveDiscoveryStopReasonDto::TimeBudget;
    case CandidateBudget: return types::CoopSaveDiscoveryStopReasonDto::CandidateBudget;
    case ByteBudget: return types::CoopSaveDiscoveryStopReasonDto::ByteBudget;
    }
    return types::CoopSaveDiscoveryStopReasonDto::Cancelled;
}

types::CoopSaveDiscoveryDto discovery_dto(migration::CoopDiscovery const& found)
{
    types::CoopSaveDiscoveryDto dto;
    for (auto const& save : found.saves)
        dto.saves.push_back({ ward::core::lossy_utf8(save.path.string()), save.world_guid, save.world_name, migration::modified_ms(save.modified),
                              static_cast<double>(save.size_bytes) });
    if (found.stop_reason)
        dto.stop_reason = stop_reason_dto(*found.stop_reason);
    dto.candidates_scanned = found.candidates_scanned;
    dto.bytes_scanned = static_cast<double>(found.bytes_scanned);
    return dto;
}

asio::awaitable<Outcome> coop_saves_discover_body(Invocation invocation)
{
    auto request = invocation.text("requestId");
    if (!request)
        co_return std::unexpected(std::move(request).error());
    auto chosen = invocation.optional_path("root");
    if (!chosen)
        co_return std::unexpected(std::move(chosen).error());
    auto id = parse_uuid_arg("parse co-op discovery request id", *request);
    if (!id)
        co_return std::unexpected(std::move(id).error());
    auto token = migration::coop_discoveries().register_discovery(id->bytes());
    if (!token)
        co_return std::unexpected(std::move(token).error());

    std::optional<fs::path> root;
    if (*chosen)
        root = fs::path { **chosen };
    auto work = [registration = Registration { id->bytes(), std::move(*token) }, root = std::move(root)]() mutable -> std::expected<std::string, std::string> {
        auto found = [&]() -> ward::core::CoreErrorOr<migration::CoopDiscovery> {
            auto folder = migration::coop_saves_root(root);
            if (!folder)
                return ward::core::fail(std::move(folder).error());
            return migration::discover_coop_saves_in(*folder, migration::DiscoveryBudget {}, registration.token());
        }();
        registration.release();
        if (!found)
            return std::unexpected(error::to_cmd_err(discover_command, found.error()));
        wire::JsonWriter out;
        types::write_coop_save_discovery(out, discovery_dto(*found));
        return out.take();
    };
    auto answer = co_await ward::rt::on_blocking_pool(std::move(work));
    if (!answer)
        co_return std::unexpected(std::move(answer).error());
    co_return JsonText { std::move(*answer) };
}

Outcome coop_saves_cancel_body(Invocation& invocation)
{
    auto request = invocation.text("requestId");
    if (!request)
        return std::unexpected(std::move(request).error());
    // NB: the wizard sends this while it closes; an id that is no UUID must not turn closing into an error.
    if (auto id = read_uuid(*request))
        migration::coop_discoveries().cancel(id->bytes());
    return nullptr;
}

} // namespace

std::vector<CommandBody> coop_discovery_bodies()
{
    return {
        { "coop_saves_discover", {}, coop_saves_discover_body },
        { "coop_saves_cancel", coop_saves_cancel_body, {} },
    };
}

} // namespace hostwarden::commands
