#pragma once

// The release-trust verdict shared by the release catalog check and the installer verification.

#include <string_view>

namespace hostwarden::release_trust {

enum class AppSecurityReason {
    DebugBuild,
    UnsignedRehearsal,
    CatalogUnavailable,
    CatalogMalformed,
    CatalogSignatureInvalid,
    CatalogWrongChannel,
    CatalogWrongVersion,
    CatalogReplayed,
    LocalSignatureInvalid,
    SignatureDigestUnsupported,
    PublisherMismatch,
    ExecutableDigestMismatch,
    TrustedRelease,
};

/// The variant's name, for the log: "CatalogReplayed".
std::string_view security_reason_name(AppSecurityReason);
/// The serialised form: "catalogReplayed".
std::string_view security_reason_wire(AppSecurityReason);

} // namespace hostwarden::release_trust
