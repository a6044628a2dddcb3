/*
 * Tests the strict parsing and the validation of release catalogs. Both tests start from the
 * well-formed text that catalog_text builds: the parsing test disturbs the text, the validation
 * test parses it and edits the resulting struct, one change per case. Expected sentences are
 * compared in full, so rewording one in the validator breaks its case here.
 */
#include <gtest/gtest.h>
#include <ward/tansy/release_catalog.h>

using namespace ward::tansy;

namespace {

// One 64-digit value serves for all three digests, as validation does not ask them to differ.
std::string const digest(64, 'a');

// top_extra lands between two members, so it must bring its own trailing comma, as in "extra":1,
// below. A non-empty entry_override replaces the whole release object.
std::string catalog_text(std::string const& top_extra = "", std::string const& entry_override = "")
{
    std::string entry = entry_override.empty()
        ? R"({"version":"1.2.3","target":"x86_64-pc-linux-gnu","peImageSha256":")" + digest + R"(","installerSha256":")" + digest
            + R"(","publisherSpkiSha256":")" + digest + R"(","mitigations":["aslr","dep","highEntropyVa","cfg","noRwx"]})"
        : entry_override;
    return R"({"schemaVersion":1,"channel":"stable","counter":6,"enforcement":"observe",)" + top_extra + R"("release":)" + entry + "}";
}

ReleaseCatalog valid()
{
    auto catalog = parse_release_catalog(catalog_text());
    EXPECT_TRUE(catalog);
    return *catalog;
}

} // namespace

TEST(ParseReleaseCatalog, takes_exactly_the_catalog_keys)
{
    // White space before the object is accepted as well.
    EXPECT_TRUE(parse_release_catalog("\n " + catalog_text()));
    EXPECT_FALSE(parse_release_catalog(catalog_text(R"("extra":1,)")));
    // "enforcement" is missing, so the key check refuses the document before the empty release is
    // looked at.
    EXPECT_FALSE(parse_release_catalog(R"({"schemaVersion":1,"channel":"stable","counter":6,"release":{}})"));
    // The second counter would leave five distinct keys, so only the refusal of duplicates can
    // catch it.
    EXPECT_FALSE(parse_release_catalog(catalog_text(R"("counter":7,)")));
    EXPECT_FALSE(parse_release_catalog(catalog_text() + " x"));
    auto enforcement = catalog_text();
    // Both words have seven letters and the JSON stays well formed; only the unknown enforcement
    // word can make this fail.
    EXPECT_FALSE(parse_release_catalog(enforcement.replace(enforcement.find("observe"), 7, "enforce")));
}

TEST(ValidateReleaseCatalog, names_the_first_rule_broken)
{
    using Edit = void (*)(ReleaseCatalog&);
    // Several rows pin down which rule speaks first. The long version has 6 + 60 = 66 characters
    // and is good SemVer, so only the limit of 64 stops it. A target of two blanks trims to
    // nothing and breaks the version rule, while one trailing blank gets past that and fails the
    // exact match. "ASLR" leaves five names in the list, yet is reported as a missing "aslr",
    // since missing names are looked for before the set is checked.
    struct Case {
        char const* name;
        Edit edit;
        char const* text; // nullptr: valid
    } cases[] = {
        { "valid", [](ReleaseCatalog&) {}, nullptr },
        { "upper-case digests", [](ReleaseCatalog& c) { c.release.installer_sha256 = std::string(64, 'F'); }, nullptr },
        { "schema 2", [](ReleaseCatalog& c) { c.schema_version = 2; }, "unsupported Tansy catalog schema version 2" },
        { "channel", [](ReleaseCatalog& c) { c.channel = "Stable"; }, "Tansy catalog channel must be stable or beta" },
        { "counter 0", [](ReleaseCatalog& c) { c.counter = 0; }, "Tansy catalog counter must be greater than zero" },
        { "version", [](ReleaseCatalog& c) { c.release.version = "1.2"; }, "Tansy catalog version must be bounded SemVer and target is required" },
        { "long version", [](ReleaseCatalog& c) { c.release.version = "1.2.3-" + std::string(60, 'a'); }, "Tansy catalog version must be bounded SemVer and target is required" },
        { "blank target", [](ReleaseCatalog& c) { c.release.target = "  "; }, "Tansy catalog version must be bounded SemVer and target is required" },
        { "target with a trailing blank", [](ReleaseCatalog& c) { c.release.target += " "; }, "Tansy catalog target must be x86_64-pc-linux-gnu" },
        { "63-character digest", [](ReleaseCatalog& c) { c.release.pe_image_sha256.pop_back(); }, "Tansy catalog digests must be 64 hexadecimal characters" },
        { "non-hex digest", [](ReleaseCatalog& c) { c.release.publisher_spki_sha256[0] = 'g'; }, "Tansy catalog digests must be 64 hexadecimal characters" },
        { "ASLR in capitals", [](ReleaseCatalog& c) { c.release.mitigations[0] = "ASLR"; }, "Tansy catalog omits mitigation aslr" },
        { "cfg missing", [](ReleaseCatalog& c) { c.release.mitigations.erase(c.release.mitigations.begin() + 3); }, "Tansy catalog omits mitigation cfg" },
        { "a duplicate", [](ReleaseCatalog& c) { c.release.mitigations.push_back("dep"); }, "Tansy catalog mitigation list must contain exactly the supported set" },
        { "an unknown name", [](ReleaseCatalog& c) { c.release.mitigations.push_back("cet"); }, "Tansy catalog mitigation list must contain exactly the supported set" },
    };
    for (auto const& c : cases) {
        // A fresh catalog for each case, so an edit does not carry over into the next.
        auto catalog = valid();
        c.edit(catalog);
        auto failure = validate_release_catalog(catalog);
        // Settles first whether there should be a failure at all; the text is compared only when
        // both sides have one, so a mismatch is reported without dereferencing an empty result.
        EXPECT_EQ(failure.has_value(), c.text != nullptr) << c.name;
        if (failure && c.text) {
            EXPECT_EQ(*failure, c.text) << c.name;
        }
    }
}
