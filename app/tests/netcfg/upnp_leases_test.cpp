#include "netcfg/upnp_leases.h"

#include <gtest/gtest.h>
#include <ward/rt/atomic_file.h>
#include <ward/testing/temp_dir.h>

namespace hostwarden::netcfg::upnp_leases_tests {
namespace {

std::string const alpha = "0190a6b2-7c3e-7d4f-8a1b-000000000001";
std::string const beta = "0190a6b2-7c3e-7d4f-8a1b-000000000002";

struct LeaseFile {
    ward::testing::TempDir dir { "upnp-leases" };
    std::filesystem::path path() const { return dir / "upnp.json"; }
    void write(std::string const& text) const { ASSERT_TRUE(ward::rt::write_file_atomically(path(), text)); }
    std::string read() const { return ward::rt::read_file(path()).value_or("<none>"); }
};

TEST(UpnpLeases, recording_writes_the_fixed_text_form_and_keeps_unknown_keys_after_the_leases)
{
    LeaseFile file;
    file.write(R"({"zeta": [1, 2.5, {"b": null}], "mapped_at_ms": {"x": 7}, "schema_version": 0, "alpha": "kept"})");
    auto const replaced = record_upnp_lease(file.dir.path, alpha, 1'700'000'000'123);
    ASSERT_TRUE(replaced);
    EXPECT_EQ(*replaced, std::nullopt);
    EXPECT_EQ(file.read(), "{\n"
                           "  \"schema_version\": 0,\n"
                           "  \"mapped_at_ms\": {\n"
                           "    \"0190a6b2-7c3e-7d4f-8a1b-000000000001\": 1700000000123,\n"
                           "    \"x\": 7\n"
                           "  },\n"
                           "  \"alpha\": \"kept\",\n"
                           "  \"zeta\": [\n"
                           "    1,\n"
                           "    2.5,\n"
                           "    {\n"
                           "      \"b\": null\n"
                           "    }\n"
                           "  ]\n"
                           "}");
}

TEST(UpnpLeases, recording_answers_the_entry_it_replaced_and_restoring_puts_it_back)
{
    LeaseFile file;
    ASSERT_TRUE(record_upnp_lease(file.dir.path, alpha, 100));
    auto const replaced = record_upnp_lease(file.dir.path, alpha, 200);
    ASSERT_TRUE(replaced);
    EXPECT_EQ(*replaced, std::optional<std::uint64_t> { 100 });
    ASSERT_TRUE(restore_upnp_lease(file.dir.path, alpha, *replaced));
    EXPECT_EQ(load_upnp_leases(file.dir.path)->mapped_at_ms.at(alpha), 100u);
    ASSERT_TRUE(restore_upnp_lease(file.dir.path, alpha, std::nullopt));
    EXPECT_EQ(file.read(), "{\n  \"schema_version\": 1,\n  \"mapped_at_ms\": {}\n}") << "the last entry gone leaves an empty map on its line";
}

TEST(UpnpLeases, forgetting_an_absent_entry_changes_no_byte)
{
    LeaseFile file;
    std::string const odd = "{\"mapped_at_ms\":{\"" + beta + "\":5}}";
    file.write(odd);
    ASSERT_TRUE(forget_upnp_lease(file.dir.path, alpha));
    EXPECT_EQ(file.read(), odd);
    ASSERT_TRUE(forget_upnp_lease(LeaseFile {}.dir.path, alpha)) << "no file: nothing to forget";
}

TEST(UpnpLeases, a_file_this_build_cannot_take_is_refused_and_never_rewritten)
{
    struct Case {
        std::string_view what;
        std::string text;
        std::string_view refusal;
    };
    std::vector<Case> const cases {
        { "newer format", R"({"schema_version": 2, "mapped_at_ms": {}})", "was written by a newer Hostwarden (format 2, this build reads up to 1)" },
        { "negative time", R"({"mapped_at_ms": {"a": -1}})", "could not be parsed (" },
        { "fractional time", R"({"mapped_at_ms": {"a": 1.5}})", "could not be parsed (" },
        { "empty file", "", "could not be parsed (" },
        { "an array", "[]", "expected struct UpnpLeases" },
        { "leases not a map", R"({"mapped_at_ms": [1]})", "could not be parsed (" },
    };
    for (auto const& c : cases) {
        LeaseFile file;
        file.write(c.text);
        auto const recorded = record_upnp_lease(file.dir.path, alpha, 1);
        ASSERT_FALSE(recorded) << c.what;
        EXPECT_NE(recorded.error().find(c.refusal), std::string::npos) << c.what << ": " << recorded.error();
        EXPECT_FALSE(forget_upnp_lease(file.dir.path, alpha)) << c.what;
        EXPECT_FALSE(upnp_lease_recorded(file.dir.path, alpha)) << c.what;
        EXPECT_EQ(file.read(), c.text) << c.what;
    }
}

} // namespace
} // namespace hostwarden::netcfg::upnp_leases_tests
