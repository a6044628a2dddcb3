#include <gtest/gtest.h>
#include <hostwarden/netcfg/upnp_leases.h>
#include <sys/stat.h>
#include <ward/testing/files.h>
#include <ward/testing/temp_dir.h>

namespace upnp_leases_test {

using namespace hostwarden::netcfg;

std::string const alpha = "0190a6e2-7c3d-7b1e-8f00-0000000000a1";
std::string const beta = "0190a6e2-7c3d-7b1e-8f00-0000000000b2";

ino_t inode_of(std::filesystem::path const& path)
{
    struct stat info {};
    return ::stat(path.c_str(), &info) == 0 ? info.st_ino : 0;
}

// Forgetting rewrites the record only when it held the instance, keeps what this build does not model, and never
// touches a record it cannot read.
TEST(UpnpLeases, forgetting_rewrites_only_a_readable_record_that_held_the_instance)
{
    struct Case {
        char const* what;
        std::string file;    // Empty: no file.
        bool forgets;
        bool rewritten;
        std::set<std::string> left; // The leases read afterwards, when the record reads.
    };
    std::string const both = R"({"schema_version":1,"mapped_at_ms":{")" + alpha + R"(":1,")" + beta + R"(":2},"router":"kept"})";
    Case const cases[] {
        { "the instance's lease goes", both, true, true, { beta } },
        { "another instance's record is left alone", R"({"schema_version":1,"mapped_at_ms":{")" + beta + R"(":2}})", true, false, { beta } },
        { "no file is no lease", "", true, false, {} },
        { "a newer record is refused", R"({"schema_version":2,"mapped_at_ms":{")" + alpha + R"(":1}})", false, false, {} },
        { "an unparsable record is refused", "{ nope", false, false, {} },
    };
    for (auto const& c : cases) {
        SCOPED_TRACE(c.what);
        ward::testing::TempDir data { "upnp-leases" };
        auto const path = upnp_leases_path(data.path);
        if (!c.file.empty())
            ward::testing::write_text(path, c.file);
        auto const before = inode_of(path);
        auto forgotten = forget_upnp_lease(data.path, alpha);
        EXPECT_EQ(forgotten.has_value(), c.forgets);
        EXPECT_EQ(inode_of(path) != before, c.rewritten);
        if (!c.forgets) {
            EXPECT_EQ(ward::testing::read_text(path), c.file) << "never overwritten";
            EXPECT_FALSE(load_upnp_leases(data.path));
            continue;
        }
        auto leases = load_upnp_leases(data.path);
        ASSERT_TRUE(leases) << leases.error().text();
        std::set<std::string> left;
        for (auto const& [id, at] : leases->mapped_at_ms)
            left.insert(id);
        EXPECT_EQ(left, c.left);
        if (c.rewritten) {
            EXPECT_NE(ward::testing::read_text(path).find("\"router\": \"kept\""), std::string::npos);
            EXPECT_EQ(ward::testing::mode_of(path) & 0777, 0600u);
        }
    }
}

} // namespace upnp_leases_test
