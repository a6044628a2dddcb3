#pragma once
// Release verification of the staged archive: the release key's signature over the file as it lies on disk,
// time-stamped and prehashed, by a key this build pins, and both that key and the file's digest exactly as the
// release catalog of the offered release names them.

#include <expected>
#include <hostwarden/release_trust/app_security_reason.h>
#include <hostwarden/release_trust/file_signature.h>
#include <hostwarden/updater/staged_installer.h>
#include <string>
#include <vector>
#include <ward/tansy/release_catalog.h>

namespace hostwarden::updater {

/// The pins split on ",", blanks around each removed, empty entries dropped.
std::vector<std::string> split_pins(std::string_view pins);

/// The report's key is one of the pins, ignoring ASCII case (an empty list matches nothing).
bool publisher_pins_match(std::vector<std::string> const& pins, release_trust::FileSignatureReport const& report);

/// The verdict of the checks in order; a file that cannot be read back is the failure text.
std::expected<release_trust::AppSecurityReason, std::string> verify_staged_installer(StagedInstaller const& staged,
    std::string_view signature, std::string_view public_key, ward::tansy::ReleaseCatalogEntry const& entry, std::string_view pins);

} // namespace hostwarden::updater
