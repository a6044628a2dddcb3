// The signed manifest check against the fake release host, with documents signed at test time by minisign:
// each row publishes a manifest and a signed release document and names what the check comes to.

#include <gtest/gtest.h>
#include <hostwarden/release_trust/manifest_check.h>
#include <hostwarden/release_trust/release_counter.h>
#include <ward/rt/log.h>
#include <ward/testing/run.h>
#include "support/release_host.h"

using namespace hostwarden::release_trust;
using namespace hostwarden::release_trust::testing;
using ward::testing::MinisignKeys;
using ward::testing::run;

namespace {

// One entry of the `platforms` object. Its URL lies within the test origin, which the rows about
// other ports and schemes deliberately leave.
std::string const installer = R"({"url":"https://updates.test/files/hostwarden-2.0.0.tar.gz","signature":"installer-signature"})";
// The number under "extra" serves the row that binds 1.0 in its place, and also shows that a key
// the check has no use for does not spoil a manifest.
std::string const manifest = R"({"version":"2.0.0","notes":"Fixes","extra":1,"platforms":{"linux-x86_64-tar":)" + installer + "}}";

// The manifest is spliced in as raw JSON, so a row can bind something other than what it publishes
// as latest.json. The defaults fit a stable check, and the counter of 5 is the "#5" in the
// expected offers.
std::string signed_document(std::string const& bound_manifest, char const* channel = "stable", int counter = 5)
{
    return R"({"channel":")" + std::string(channel) + R"(","manifest":)" + bound_manifest + R"(,"counter":)" + std::to_string(counter) + "}";
}

// `platforms` is the raw JSON of the whole object, so rows choose the platform keys as well as the
// entries.
std::string with_installer(std::string const& platforms) { return R"({"version":"2.0.0","platforms":)" + platforms + "}"; }

// What publish() puts beside the signed document. Missing writes no signature file at all, unlike
// the other three.
enum class Signature { Valid, OtherKey, NotUtf8, Missing };

// Turns the four outcomes into one comparable string. The last line takes ManifestError as the
// only alternative left; std::get would throw for another one, and the test would fail rather than
// mislabel it.
std::string describe(SignedReleaseCheck const& check)
{
    if (auto const* offer = std::get_if<ReleaseOffer>(&check))
        return "offer " + offer->version + " #" + std::to_string(offer->counter);
    if (std::holds_alternative<UpToDate>(check))
        return "up to date";
    if (auto const* refused = std::get_if<Refused>(&check))
        return "refused " + std::string(refusal_name(refused->reason));
    return "error " + std::get<ManifestError>(check).text;
}

class ManifestCheckTest : public ::testing::Test {
protected:
    ReleaseHost host;
    MinisignKeys keys;
    MinisignKeys other;

    // Each call replaces everything on the host. Without a document the signature argument has no
    // effect, since the function returns before it is looked at.
    void publish(std::optional<std::string> const& latest, std::optional<std::string> const& document, Signature signature = Signature::Valid)
    {
        // The root is removed and made anew so that no file of the previous row can answer for one
        // that this row leaves out.
        std::filesystem::remove_all(host.root());
        std::filesystem::create_directories(host.root());
        if (latest)
            host.put("/stable/latest.json", *latest);
        if (!document)
            return;
        host.put("/stable/latest.json.signed", *document);
        if (signature == Signature::Valid)
            host.put("/stable/latest.json.signed.minisig", keys.sign(*document));
        else if (signature == Signature::OtherKey)
            host.put("/stable/latest.json.signed.minisig", other.sign(*document));
        else if (signature == Signature::NotUtf8)
            host.put("/stable/latest.json.signed.minisig", "\xff\xfe not text");
    }

    UpdateCheckContext context(std::filesystem::path const& data) const { return { { test_origin, keys.public_key() }, "1.0.0", data }; }
};

} // namespace

TEST_F(ManifestCheckTest, each_publish_comes_to_its_verdict)
{
    // The message lists the platform keys the check accepts. The row with only "linux-x86_64"
    // shows that the second is enough when the first is absent.
    auto const no_platform = "error None of the fallback platforms `[\"linux-x86_64-tar\", \"linux-x86_64\"]` were found in the response `platforms` object";
    auto const outside = "error `the signed manifest names an installer outside the configured update origin`";
    // Rows without a document show what latest.json settles alone: were the signed document asked
    // for first, "the same version", the platform errors and the outside-origin errors would all
    // come out as MetadataMissing. Origin means scheme, host and port together, hence the refusals
    // of port 8443 and of http. The bound manifest is compared as JSON and not as text: another
    // key order still matches, but 1.0 does not match 1.
    struct Case {
        char const* name;
        std::optional<std::string> latest;
        std::optional<std::string> document;
        Signature signature;
        std::string expected;
    } cases[] = {
        { "a newer release bound by the document", manifest, signed_document(manifest), Signature::Valid, "offer 2.0.0 #5" },
        { "the document's keys in another order", manifest,
            R"({"counter":5,"manifest":{"platforms":{"linux-x86_64-tar":)" + installer + R"(},"extra":1,"notes":"Fixes","version":"2.0.0"},"channel":"stable"})",
            Signature::Valid, "offer 2.0.0 #5" },
        { "the second platform key", with_installer(R"({"linux-x86_64":)" + installer + "}"),
            signed_document(with_installer(R"({"linux-x86_64":)" + installer + "}")), Signature::Valid, "offer 2.0.0 #5" },
        { "the same version", R"({"version":"1.0.0","url":"x","signature":"y"})", std::nullopt, Signature::Missing, "up to date" },
        { "neither platform key", with_installer(R"({"windows-x86_64":)" + installer + "}"), std::nullopt, Signature::Missing, no_platform },
        { "installer on another port", with_installer(R"({"linux-x86_64":{"url":"https://updates.test:8443/x","signature":"s"}})"), std::nullopt,
            Signature::Missing, outside },
        { "installer over http", with_installer(R"({"linux-x86_64":{"url":"http://updates.test/x","signature":"s"}})"), std::nullopt,
            Signature::Missing, outside },
        { "manifest not published", std::nullopt, std::nullopt, Signature::Missing, "error Could not fetch a valid release JSON from the remote" },
        { "manifest not a version", R"({"version":"two"})", std::nullopt, Signature::Missing, "error \"version\" must be a semantic version." },
        { "a beta document on stable", manifest, signed_document(manifest, "beta"), Signature::Valid, "refused WrongChannel" },
        { "1.0 where the manifest has 1", manifest, signed_document(R"({"version":"2.0.0","notes":"Fixes","extra":1.0,"platforms":{"linux-x86_64-tar":)" + installer + "}}"),
            Signature::Valid, "refused NotWhatWasChecked" },
        { "no document", manifest, std::nullopt, Signature::Missing, "refused MetadataMissing" },
        { "no signature", manifest, signed_document(manifest), Signature::Missing, "refused SignatureMissing" },
        { "signed by another key", manifest, signed_document(manifest), Signature::OtherKey, "refused BadSignature" },
        { "a signature that is not text", manifest, signed_document(manifest), Signature::NotUtf8, "refused BadSignature" },
        { "a signed document that is not one", manifest, "[\"stable\"]", Signature::Valid, "refused MalformedMetadata" },
    };
    for (auto const& c : cases) {
        // An accepted offer moves the counter floor kept in this folder, so each row starts from
        // an empty one.
        ward::testing::TempDir data;
        publish(c.latest, c.document, c.signature);
        EXPECT_EQ(describe(run(check_signed_release(context(data.path), Channel::Stable))), c.expected) << c.name;
    }
}

TEST_F(ManifestCheckTest, an_up_to_date_manifest_fetches_nothing_else)
{
    ward::testing::TempDir data;
    // A valid signed document is on the host too, so the request list below shows that it was left
    // alone, not that it was absent.
    publish(R"({"version":"1.0.0","url":"x","signature":"y"})", signed_document(manifest));
    EXPECT_EQ(describe(run(check_signed_release(context(data.path), Channel::Stable))), "up to date");
    // The exact list is compared: one request for the manifest, and none for the signed document
    // or its signature.
    EXPECT_EQ(host.requests(), std::vector<std::string> { "GET /stable/latest.json" });
}

TEST_F(ManifestCheckTest, a_missing_key_or_data_folder_refuses_before_the_floor_moves)
{
    ward::testing::TempDir data;
    // Release and signature are both good, so each refusal below can only come from the part taken
    // out of the context.
    publish(manifest, signed_document(manifest));
    ward::rt::log::Capture capture;
    auto no_key = context(data.path);
    no_key.updater.pubkey = "";
    EXPECT_EQ(describe(run(check_signed_release(no_key, Channel::Stable))), "refused NoPublicKey");
    auto events = capture.events_for(hostwarden::release_trust::log_target);
    // Exactly one event is expected, so a refusal that is logged twice would fail here as well.
    ASSERT_EQ(events.size(), 1u);
    EXPECT_EQ(events[0].field("refusal"), "NoPublicKey");
    EXPECT_EQ(events[0].field("channel"), "stable");
    EXPECT_EQ(events[0].field("detail"), "this build carries no usable updater public key");
    auto no_data = context(data.path);
    // Without a data root there is nowhere to keep the counter, and the check refuses instead of
    // offering a release whose counter it cannot compare.
    no_data.data_root.reset();
    EXPECT_EQ(describe(run(check_signed_release(no_data, Channel::Stable))), "refused CounterStateUnavailable");
    // Reads the state directly from the folder used by the first call. It is still Empty, though
    // the published document carries counter 5, so a refusal for want of a key records nothing.
    auto store = data_folder_credentials(data.path);
    EXPECT_EQ(read_release_floor(store, *counter_mirror_path(data.path, Channel::Stable)).state, FloorState::Empty);
}

TEST_F(ManifestCheckTest, an_equal_counter_is_offered_and_a_lower_one_refused)
{
    // One folder for the whole sequence, unlike the table test, because the floor has to carry
    // over from one check to the next.
    ward::testing::TempDir data;
    auto mirror = *counter_mirror_path(data.path, Channel::Stable);
    auto store = data_folder_credentials(data.path);
    // The first 5 sets the floor and the second equals it, so both are offered; 4 lies below and
    // is refused; 6 is offered and raises the floor. The first element spells out std::pair to
    // give the list its type, and the plain braces after it convert to that.
    for (auto [counter, expected] : { std::pair { 5, "offer 2.0.0 #5" }, { 5, "offer 2.0.0 #5" }, { 4, "refused Replayed" }, { 6, "offer 2.0.0 #6" } }) {
        publish(manifest, signed_document(manifest, "stable", counter));
        EXPECT_EQ(describe(run(check_signed_release(context(data.path), Channel::Stable))), expected) << counter;
    }
    // The floor ends at 6 and Confirmed, so the last offer was recorded by the check itself; the
    // test never writes the counter.
    auto floor = read_release_floor(store, mirror);
    EXPECT_EQ(floor.state, FloorState::Confirmed);
    EXPECT_EQ(floor.counter, 6u);
}
