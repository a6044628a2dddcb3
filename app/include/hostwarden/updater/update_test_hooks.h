#pragma once
// Development builds only (the HOSTWARDEN_UPDATE_TEST_HOOKS build setting, on for Debug): the end-to-end tests
// point the update at a fake release host. HOSTWARDEN_UPDATE_TEST_CONFIG names a JSON file
// {"origin", "pubkey", "pins", "ca_file", "connect_to": [...]} that replaces the built-in origin, release key and
// pins and routes the origin's fetches through a test CA and a loopback mapping. A release build ignores it.

#include <hostwarden/updater/updater_context.h>

namespace hostwarden::updater {

/// Applies the test configuration when the build allows it and the environment names one; logs that it did.
void apply_update_test_hooks(UpdaterContext& updater);

} // namespace hostwarden::updater
