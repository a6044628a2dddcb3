#pragma once

// The upload at launch: each pending report present when it starts is validated and sent once to the
// crash-report endpoint, then deleted (accepted), kept (not sent, or not accepted), discarded (not JSON) or set
// aside with ".unsupported" (not a report this build reads, or refused as invalid). Outcomes go to the log only.

#include <chrono>
#include <filesystem>
#include <optional>
#include <string>
#include <vector>

namespace hostwarden::reporter {

/// Where reports go. The default URL is https://<build setting>/api/v1/crash-reports; tests point the host at a
/// loopback server through `connect_to` and trust its certificate through `ca_file`.
struct CrashEndpoint {
    std::string url;
    std::optional<std::string> ca_file;
    std::vector<std::string> connect_to;
    bool use_proxy { true };
    std::chrono::milliseconds timeout { 10000 };
};

/// The process-wide endpoint; set once at start-up (or by a test) before the upload runs.
CrashEndpoint crash_endpoint();
void set_crash_endpoint(CrashEndpoint endpoint);

/// Renames the file to "<path>.unsupported", then keeps the three newest set-aside files of its folder. Blocking.
void set_aside_report(std::filesystem::path const& path);

/// The upload's whole run over `reporter_dir`; with `enabled` false nothing is read. Blocking.
void upload_pending_reports(std::filesystem::path const& reporter_dir, bool enabled);

} // namespace hostwarden::reporter
