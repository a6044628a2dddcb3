/*
 * Decides how far a staged installer can be trusted by running a fixed chain of checks, where the
 * first one that does not hold names the reason. The signature report and the digest both come
 * from the staged file itself. The signing key is compared with the caller's pins and then with
 * the catalog entry, and the file digest comes last. A file that cannot be read back gives an
 * error text instead of a reason.
 */
#include <hostwarden/updater/release_verification.h>
#include <hostwarden/updater/updater_context.h>
#include <ward/rt/text.h>
#include <ward/rt/utf8.h>

namespace hostwarden::updater {

namespace {

using release_trust::AppSecurityReason;


} // namespace

std::vector<std::string> split_pins(std::string_view pins)
{
    std::vector<std::string> out;
    while (!pins.empty()) {
        auto comma = pins.find(',');
        auto part = ward::rt::utf8::trim_white_space(pins.substr(0, comma));
        if (!part.empty())
            out.emplace_back(part);
        // Without a further comma the view becomes empty and the loop ends. The text " a, ,b"
        // gives "a" and "b", since blank parts are dropped.
        pins = comma == std::string_view::npos ? std::string_view {} : pins.substr(comma + 1);
    }
    return out;
}

bool publisher_pins_match(std::vector<std::string> const& pins, release_trust::FileSignatureReport const& report)
{
    if (!report.leaf_key_digest)
        return false;
    for (auto const& pin : pins)
        if (ward::rt::equals_ignoring_ascii_case(pin, *report.leaf_key_digest))
            return true;
    return false;
}

std::expected<AppSecurityReason, std::string> verify_staged_installer(StagedInstaller const& staged, std::string_view signature,
    std::string_view public_key, ward::tansy::ReleaseCatalogEntry const& entry, std::string_view pin_text)
{
    auto report = release_trust::inspect_file_signature(staged.fd(), signature, public_key);
    auto digest = hash_locked_installer(staged);
    if (!digest)
        return std::unexpected(std::string("The downloaded update could not be read back from the temporary folder, so nothing was installed and no server was touched."));
    auto pins = split_pins(pin_text);
    // With no pins there is no publisher to compare with, so this returns before the signature
    // verdict is looked at.
    if (pins.empty())
        return AppSecurityReason::UnsignedRehearsal;
    if (report.verdict != release_trust::FileSignatureVerdict::Trusted || !report.time_stamped)
        return AppSecurityReason::LocalSignatureInvalid;
    if (report.digest_algorithm != "blake2b-512")
        return AppSecurityReason::SignatureDigestUnsupported;
    if (!publisher_pins_match(pins, report))
        return AppSecurityReason::PublisherMismatch;
    // The pin match above succeeded, so leaf_key_digest is known to hold a value here.
    if (!ward::rt::equals_ignoring_ascii_case(*report.leaf_key_digest, entry.publisher_spki_sha256))
        return AppSecurityReason::PublisherMismatch;
    if (!ward::rt::equals_ignoring_ascii_case(*digest, entry.installer_sha256))
        return AppSecurityReason::ExecutableDigestMismatch;
    return AppSecurityReason::TrustedRelease;
}

} // namespace hostwarden::updater
