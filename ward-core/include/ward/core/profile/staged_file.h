#pragma once

// A JSON record reaches disk in two steps: staged (written whole to `<target>.tmp.<pid>.<seq>` beside the target,
// fsynced) and committed (renamed over the target, folder fsynced). Between the two a caller may do other work
// that can fail and then drop the staged file instead, leaving the target as it was.

#include <filesystem>
#include <string>
#include <nlohmann/json.hpp>
#include <ward/core/error/core_error.h>
#include <ward/rt/atomic_file.h>

namespace ward::core {

/// The guard of one staged write: it owns the temporary file, which is deleted unless committed.
using StagedFile = rt::StagedFile;

/// The written layout: two-space indent, one member per line, empty containers on one line, no final newline.
CoreErrorOr<std::string> print_json_record(nlohmann::json const& value);

/// Writes the value's text to a fresh temporary file beside `target` (creating missing folders 0700, the file
/// 0600) and flushes it to disk. The target is untouched.
CoreErrorOr<StagedFile> stage_json_file(std::filesystem::path const& target, nlohmann::json const& value);

/// Renames the staged file over its target and fsyncs the folder. On failure (Io) the temporary file is removed
/// and the target keeps its earlier content.
CoreErrorOr<void> commit_staged_file(StagedFile staged);

} // namespace ward::core
