#pragma once

// The notes an actor sends to the instance manager's note forwarder: a bounded channel with room for
// 32, offered without waiting (`send_note`) and dropped when full or closed. Each note is small: a
// kind and at most a few words of payload; texts are static sentences (`std::string_view` over a literal) or owned.

#include <cstddef>
#include <cstdint>
#include <optional>
#include <string>
#include <string_view>
#include <utility>
#include <variant>
#include <ward/core/seams/steam_ops.h>
#include <ward/rt/channel/mailbox.h>

namespace ward::instance {

namespace note {

/// Kind 0: the memory watchdog's restart.
struct MemoryWatchdogRestart {
    std::uint64_t rss_mb { 0 };
    bool operator==(MemoryWatchdogRestart const&) const = default;
};
/// Kind 1: the hang watchdog's restart.
struct HangWatchdogRestart {
    std::uint32_t failed_probes { 0 };
    bool operator==(HangWatchdogRestart const&) const = default;
};
/// Kind 2: every memory sample.
struct ResourceSample {
    float cpu_pct { 0.0f };
    std::uint64_t rss_mb { 0 };
    bool operator==(ResourceSample const&) const = default;
};
/// Kind 3: the end of a graceful stop. Beside the verdict (`confirmed`: the world was confirmed written during the
/// stop; `world_present`: a world exists on disk) it says what happened, so that the manager's sentence names
/// only what did: `save_requested` (the server accepted the save request) and `forced` (the tree was killed).
struct StopFinished {
    bool confirmed { false };
    bool world_present { false };
    bool save_requested { false };
    bool forced { false };
    bool operator==(StopFinished const&) const = default;
};
/// Kind 4: a SteamCMD progress line (bytes done and total, percentage, stage).
struct InstallProgress {
    core::SteamProgress progress;
    bool operator==(InstallProgress const&) const = default;
};
/// Kind 5: a finished install or update.
struct SteamCmdFinished {
    std::uint64_t buildid { 0 };
    bool operator==(SteamCmdFinished const&) const = default;
};
/// Kind 6: an unrequested exit.
struct Exited {
    std::optional<std::uint32_t> exit_code;
    bool operator==(Exited const&) const = default;
};
/// Kind 7: a Start taken while no server runs.
struct ManualStart {
    bool operator==(ManualStart const&) const = default;
};
/// Kind 8: every refusal of a command: the command's printed name and a static sentence naming the remedy.
struct RefusedCommand {
    std::string_view command;
    std::string_view reason;
    bool operator==(RefusedCommand const&) const = default;
};
/// Kind 9: the Start path could not write a reattach record.
struct CrashSurvivalDeclined {
    std::string_view reason;
    bool operator==(CrashSurvivalDeclined const&) const = default;
};
/// Kind 10: a confirmed reattach.
struct Reattached {
    std::uint32_t pid { 0 };
    bool operator==(Reattached const&) const = default;
};
/// Kind 11: the adopted server exited during its confirmation.
struct ReattachedServerExited {
    std::uint32_t pid { 0 };
    bool operator==(ReattachedServerExited const&) const = default;
};
/// Kind 12: `enter_orphaned`.
struct Orphaned {
    std::string why;
    bool operator==(Orphaned const&) const = default;
};
/// Kind 13: a warm-up without clean counters, an update whose build could not be verified.
struct TransitionUnconfirmed {
    std::string why;
    bool operator==(TransitionUnconfirmed const&) const = default;
};
/// Kind 14: the reattach confirmation found a world on the REST port.
struct OrphanDetected {
    std::string world_guid;
    bool owns_our_world { false };
    bool operator==(OrphanDetected const&) const = default;
};

} // namespace note

/// One note of the actor to the instance manager.
class ActorNote {
public:
    using Value = std::variant<note::MemoryWatchdogRestart, note::HangWatchdogRestart, note::ResourceSample, note::StopFinished,
        note::InstallProgress, note::SteamCmdFinished, note::Exited, note::ManualStart, note::RefusedCommand, note::CrashSurvivalDeclined,
        note::Reattached, note::ReattachedServerExited, note::Orphaned, note::TransitionUnconfirmed, note::OrphanDetected>;

    ActorNote() = default;
    template<typename V>
        requires std::is_constructible_v<Value, V&&>
    ActorNote(V&& value) // Implicit on purpose: `send_note(note::ManualStart {})`.
        : m_value(std::forward<V>(value))
    {
    }

    /// The kind's number, its position in the variant.
    std::size_t kind() const { return m_value.index(); }
    template<typename V>
    bool is() const
    {
        return std::holds_alternative<V>(m_value);
    }
    template<typename V>
    V const* get_if() const
    {
        return std::get_if<V>(&m_value);
    }
    Value const& value() const { return m_value; }

    bool operator==(ActorNote const&) const = default;

private:
    Value m_value;
};

/// The note channel's room (created by the instance manager).
inline constexpr std::size_t note_channel_capacity = 32;

using NoteSender = rt::MailboxSender<ActorNote>;
using NoteReceiver = rt::MailboxReceiver<ActorNote>;

/// A note channel with room for 32: the manager keeps the receiver and hands the sender to the actor.
inline std::pair<NoteSender, NoteReceiver> make_note_channel() { return rt::make_mailbox<ActorNote>(note_channel_capacity); }

} // namespace ward::instance
