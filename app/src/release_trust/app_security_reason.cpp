/*
 * Maps an AppSecurityReason to two fixed spellings, a name and a wire form, by using its numeric
 * value as an index into one table.
 */
#include <hostwarden/release_trust/app_security_reason.h>

namespace hostwarden::release_trust {

namespace {

struct Names {
    std::string_view name;
    std::string_view wire;
};

// Entries must stand in the order of the enumerators' values, since nothing here checks the match:
// value 0 gives "DebugBuild" and "debugBuild". A reason inserted in the enum needs its entry at
// the same position.
constexpr Names names[] = {
    { "DebugBuild", "debugBuild" },
    { "UnsignedRehearsal", "unsignedRehearsal" },
    { "CatalogUnavailable", "catalogUnavailable" },
    { "CatalogMalformed", "catalogMalformed" },
    { "CatalogSignatureInvalid", "catalogSignatureInvalid" },
    { "CatalogWrongChannel", "catalogWrongChannel" },
    { "CatalogWrongVersion", "catalogWrongVersion" },
    { "CatalogReplayed", "catalogReplayed" },
    { "LocalSignatureInvalid", "localSignatureInvalid" },
    { "SignatureDigestUnsupported", "signatureDigestUnsupported" },
    { "PublisherMismatch", "publisherMismatch" },
    { "ExecutableDigestMismatch", "executableDigestMismatch" },
    { "TrustedRelease", "trustedRelease" },
};

} // namespace

std::string_view security_reason_name(AppSecurityReason reason) { return names[static_cast<std::size_t>(reason)].name; }
std::string_view security_reason_wire(AppSecurityReason reason) { return names[static_cast<std::size_t>(reason)].wire; }

} // namespace hostwarden::release_trust
