// The release catalog and the check ahead of an install against the fake release host: the catalog is trusted
// only when the release key signed it and it names exactly the offered release; every failure of the check
// reaches the operator as one of two sentences, and a refused release never reads as "up to date".

#include <gtest/gtest.h>
#include <hostwarden/release_trust/catalog_check.h>
#include <ward/rt/log.h>
#include <ward/testing/run.h>
#include "support/release_host.h"

using namespace hostwarden::release_trust;
using namespace hostwarden::release_trust::testing;
using ward::testing::MinisignKeys;
using ward::testing::run;

namespace {

// Sixty-four hex digits, the length of a SHA-256 written in hex. catalog() puts this one value in
// all three of its digest fields.
std::string const digest(64, 'c');
// Version 2.0.0 is both the default version of catalog() and newer than the 1.0.0 that context()
// reports as installed, so this manifest counts as an offer and the default catalog fits it.
std::string const release_manifest = R"({"version":"2.0.0","url":"https://updates.test/files/hostwarden.tar.gz","signature":"s"})";

// The defaults give a valid catalog for the release that put_release() publishes with counter 6.
// `extra` and `enforcement` are raw JSON spliced in ahead of "release", so a non-empty one must
// bring its own trailing comma; an empty `enforcement` leaves the key out altogether.
std::string catalog(int counter = 6, std::string const& extra = "", std::string const& enforcement = R"("enforcement":"restrict",)",
    std::string const& version = "2.0.0")
{
    // For example, catalog(6, R"("extra":true,)") yields
    // ..."counter":6,"enforcement":"restrict","extra":true,"release":{... and differs from the
    // default only by that one key.
    return R"({"schemaVersion":1,"channel":"stable","counter":)" + std::to_string(counter) + "," + enforcement + extra + R"("release":{"version":")" + version
        + R"(","target":"x86_64-pc-linux-gnu","peImageSha256":")" + digest + R"(","installerSha256":")" + digest + R"(","publisherSpkiSha256":")" + digest
        + R"(","mitigations":["noRwx","cfg","highEntropyVa","dep","aslr"]}})";
}

// Folds success and every failure reason into one string, so a table row can name either outcome
// and a failed comparison prints readable text.
std::string reason_of(std::expected<ward::tansy::ReleaseCatalog, AppSecurityReason> const& result)
{
    return result ? "ok" : std::string(security_reason_name(result.error()));
}

// One fake host serves all rows of a test, so the put_ helpers clear what an earlier row published
// before they write their own files.
class CatalogCheckTest : public ::testing::Test {
protected:
    ReleaseHost host;
    MinisignKeys keys;
    // Signs what must be refused: context() hands out only the public half of `keys`.
    MinisignKeys other;

    // Without a text nothing is published; with a text but no signer the catalog stands there
    // without its signature. Both files are removed first, since a signature left by an earlier
    // row would otherwise sit beside the new text.
    void put_catalog(std::optional<std::string> const& text, MinisignKeys const* signer)
    {
        std::filesystem::remove(host.root() / "stable/tansy.json.signed");
        std::filesystem::remove(host.root() / "stable/tansy.json.signed.minisig");
        if (text)
            host.put("/stable/tansy.json.signed", *text);
        if (text && signer)
            host.put("/stable/tansy.json.signed.minisig", signer->sign(*text));
    }

    // Clears the whole stable folder, the catalog included, so a test that needs both must call
    // this before put_catalog().
    void put_release(std::optional<std::string> const& latest, int counter, MinisignKeys const* signer)
    {
        std::filesystem::remove_all(host.root() / "stable");
        if (latest)
            host.put("/stable/latest.json", *latest);
        // The signed document binds release_manifest whatever `latest` says. Rows that publish
        // another latest.json therefore expect an outcome that is settled before the two are
        // compared.
        auto document = R"({"channel":"stable","manifest":)" + release_manifest + R"(,"counter":)" + std::to_string(counter) + "}";
        host.put("/stable/latest.json.signed", document);
        if (signer)
            host.put("/stable/latest.json.signed.minisig", signer->sign(document));
    }

    // The installed version is fixed at 1.0.0, and the caller supplies the data folder and so
    // decides whether state is shared between calls.
    UpdateCheckContext context(std::filesystem::path const& data) const { return { { test_origin, keys.public_key() }, "1.0.0", data }; }
};

} // namespace

TEST_F(CatalogCheckTest, the_catalog_is_fetched_verified_and_validated)
{
    // The text that is no JSON expects CatalogSignatureInvalid rather than CatalogMalformed, which
    // pins the order: the signature is checked before anything is parsed. A catalog without its
    // signature counts as unavailable, not as badly signed. In the schema row the first ":1," is
    // the schemaVersion's, as the counter is 6, so the replacement touches nothing else.
    struct Case {
        char const* name;
        std::optional<std::string> text;
        MinisignKeys const* signer;
        char const* expected;
    } cases[] = {
        { "a valid catalog", catalog(), &keys, "ok" },
        { "an extra key", catalog(6, R"("extra":true,)"), &keys, "CatalogMalformed" },
        { "no enforcement", catalog(6, "", ""), &keys, "CatalogMalformed" },
        { "schema version 2", [] { auto t = catalog(); return t.replace(t.find(":1,"), 3, ":2,"); }(), &keys, "CatalogMalformed" },
        { "badly signed text that is no JSON", std::string("not json at all"), &other, "CatalogSignatureInvalid" },
        { "no signature beside it", catalog(), nullptr, "CatalogUnavailable" },
        { "no catalog", std::nullopt, nullptr, "CatalogUnavailable" },
    };
    ward::testing::TempDir data;
    for (auto const& c : cases) {
        put_catalog(c.text, c.signer);
        EXPECT_EQ(reason_of(run(fetch_release_catalog(context(data.path), Channel::Stable))), c.expected) << c.name;
    }
    // Taken after the table's own requests, so that the comparison below counts only what the call
    // without a key sends.
    auto before = host.requests().size();
    auto no_key = context(data.path);
    no_key.updater.pubkey.clear();
    EXPECT_EQ(reason_of(run(fetch_release_catalog(no_key, Channel::Stable))), "CatalogSignatureInvalid");
    EXPECT_EQ(host.requests().size(), before) << "nothing is fetched without a key";
}

TEST(MatchCatalogToOffer, channel_version_and_counter_must_fit_the_offer)
{
    // Parsed straight from text, with no host and no signature, because the match is tested on its
    // own here. The catalog under test is stable, 1.2.3, counter 6.
    auto parsed = ward::tansy::parse_release_catalog(catalog(6, "", R"("enforcement":"observe",)", "1.2.3"));
    ASSERT_TRUE(parsed);
    // These fields describe the offer, not the catalog. An offer counter of 5 passes against the
    // catalog's 6, while 7 makes the catalog the older of the two and is refused as replayed.
    struct Case {
        char const* channel;
        char const* version;
        std::uint64_t counter;
        char const* expected;
    } cases[] = {
        { "stable", "1.2.3", 6, "ok" },
        { "stable", "1.2.3", 5, "ok" },
        { "beta", "1.2.3", 6, "CatalogWrongChannel" },
        { "stable", "1.2.4", 6, "CatalogWrongVersion" },
        { "stable", "1.2.3", 7, "CatalogReplayed" },
    };
    for (auto const& c : cases)
        EXPECT_EQ(reason_of(match_catalog_to_offer(*parsed, c.channel, c.version, c.counter)), c.expected) << c.channel << c.version << c.counter;
}

TEST_F(CatalogCheckTest, the_check_ahead_of_an_install_fails_with_the_sentence_of_what_happened)
{
    // The expected sentences are taken from the library's own constants, so rewording one does not
    // break the table; what is pinned is which failure leads to which sentence.
    std::string const unreachable { unreachable_sentence };
    std::string const unverified { unverified_sentence };
    std::string const outside { outside_origin_sentence };
    // The release counter is 6 in every row. A catalog counter of 5 is refused as replayed and one
    // of 7 as malformed, so this check is stricter than match_catalog_to_offer(), which lets a
    // higher catalog counter through. The operator reads the same sentence for both; only the
    // logged reason tells them apart. An empty logged_reason means that the row does not look at
    // the log.
    struct Case {
        char const* name;
        std::optional<std::string> latest;
        MinisignKeys const* release_signer;
        int catalog_counter;
        std::string expected; // "checked", "nothing", or the sentence
        char const* logged_reason;
    } cases[] = {
        { "catalog and release agree", release_manifest, &keys, 6, "checked", "" },
        { "catalog counter below the release's", release_manifest, &keys, 5, unverified, "CatalogReplayed" },
        { "catalog counter above the release's", release_manifest, &keys, 7, unverified, "CatalogMalformed" },
        { "release signed by another key", release_manifest, &other, 6, unverified, "" },
        { "release signature not published", release_manifest, nullptr, 6, unreachable, "" },
        { "manifest not published", std::nullopt, &keys, 6, unreachable, "" },
        { "installer on another host", R"({"version":"2.0.0","url":"https://elsewhere.test/files/hostwarden.tar.gz","signature":"s"})", &keys, 6, outside, "" },
        { "nothing newer", R"({"version":"1.0.0","url":"x","signature":"y"})", &keys, 6, "nothing", "" },
    };
    for (auto const& c : cases) {
        // A new folder for each row, so that no row meets a release counter recorded by an earlier
        // one.
        ward::testing::TempDir data;
        // The order matters: put_release() empties the stable folder and would take the catalog
        // with it.
        put_release(c.latest, 6, c.release_signer);
        put_catalog(catalog(c.catalog_counter), &keys);
        ward::rt::log::Capture capture;
        auto result = run(check_ahead_of_install(context(data.path), Channel::Stable));
        // Three outcomes in one expression: an error carries the sentence itself, a success with
        // an empty optional means nothing newer, and a success with a value means that release and
        // catalog were both accepted.
        std::string got = !result ? result.error() : *result ? "checked" : "nothing";
        EXPECT_EQ(got, c.expected) << c.name;
        if (*c.logged_reason) {
            auto events = capture.events_for(hostwarden::release_trust::log_target);
            // An assertion that stops the test, because back() on an empty list would be
            // undefined.
            ASSERT_FALSE(events.empty()) << c.name;
            EXPECT_EQ(events.back().message, "the update catalog could not be verified") << c.name;
            EXPECT_EQ(events.back().field("reason"), c.logged_reason) << c.name;
            EXPECT_EQ(events.back().field("version"), "2.0.0") << c.name;
        }
        // The counter is the one given to put_release() and the enforcement the default of
        // catalog(), so both documents are shown to reach the caller in one result.
        if (result && *result) {
            EXPECT_EQ((*result)->offer.counter, 6u);
            EXPECT_EQ((*result)->catalog.enforcement, ward::tansy::ReleaseEnforcement::Restrict);
        }
    }
}
