#pragma once

// The check every new archive passes before rotation may delete an older one: each member is read back, inflated
// and compared with its manifest digest. Inspection reads only the directories, and an archive whose deflated data
// is damaged passes it; were rotation to run then, it could delete the last intact copies of the world. A new
// archive that fails is removed, so nothing later counts it as a backup. Synchronous file work: run it on the
// blocking pool.

#include <filesystem>
#include <ward/core/error/core_error.h>

namespace ward::core::backup {

/// Verifies the archive just written. On failure the archive is removed and the error, of the verifier's kind,
/// says so and that no older backup was rotated away.
CoreErrorOr<void> verify_new_archive(std::filesystem::path const& archive);

} // namespace ward::core::backup
