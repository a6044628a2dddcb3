/*
 * Builds the wording of a notification from its kind. text() puts the label before sentence(),
 * which visits the kind with SentenceOf. Kinds without data give a fixed text, and the others join
 * one value of the event to fixed parts.
 */
#include <ward/core/seams/notification.h>

namespace ward::core {

namespace {

// std::visit needs a matching call for every alternative, so a kind added to the variant does not
// compile until it has an overload here.
struct SentenceOf {
    std::string operator()(notification::Started const&) const { return std::string { notification::started_text }; }
    std::string operator()(notification::Stopped const&) const { return std::string { notification::stopped_text }; }
    std::string operator()(notification::Crashed const& kind) const
    {
        // The format adds no blanks between the parts, so any spacing has to come from the prefix
        // and suffix constants. The same holds for the other joined sentences.
        return fmt::format("{}{}{}", notification::crashed_prefix, kind.attempt, notification::crashed_suffix);
    }
    std::string operator()(notification::CrashLoop const&) const { return std::string { notification::crash_loop_text }; }
    std::string operator()(notification::UpdateStarted const&) const { return std::string { notification::update_started_text }; }
    std::string operator()(notification::UpdateFinished const& kind) const
    {
        return fmt::format("{}{}", notification::update_finished_prefix, kind.build);
    }
    std::string operator()(notification::UpdateAvailable const& kind) const
    {
        return fmt::format("{}{}", notification::update_available_prefix, kind.build);
    }
    std::string operator()(notification::MemoryRestart const& kind) const
    {
        // The number is printed as the event holds it; no conversion or rounding happens here.
        return fmt::format("{}{}{}", notification::memory_restart_prefix, kind.rss_mb, notification::memory_restart_suffix);
    }
    std::string operator()(notification::HangRestart const& kind) const
    {
        return fmt::format("{}{}{}", notification::hang_restart_prefix, kind.missed_probes, notification::hang_restart_suffix);
    }
    std::string operator()(notification::BackupCompleted const& kind) const
    {
        // The detail ends the sentence and is appended whole, so its length is up to whoever fills
        // in the event.
        return fmt::format("{}{}", notification::backup_completed_prefix, kind.detail);
    }
    std::string operator()(notification::BackupFailed const& kind) const
    {
        return fmt::format("{}{}", notification::backup_failed_prefix, kind.detail);
    }
    std::string operator()(notification::SaveNotConfirmed const&) const { return std::string { notification::save_not_confirmed_text }; }
    std::string operator()(notification::PlayerJoined const& kind) const
    {
        // The one sentence that begins with a value of the event instead of fixed text.
        return fmt::format("{}{}", kind.player, notification::player_joined_suffix);
    }
};

} // namespace

std::string Notification::sentence() const
{
    return std::visit(SentenceOf {}, kind);
}

std::string Notification::text() const
{
    return fmt::format("{}: {}", label, sentence());
}

} // namespace ward::core
