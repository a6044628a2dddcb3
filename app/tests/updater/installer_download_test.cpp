// The download's progress is thinned to one report per MiB and a report when a known total is reached; a
// download over the fake host reports as it goes and leaves the trusted archive in the install's context.

#include "update_bench.h"

#include <hostwarden/release_trust/credential_store.h>
#include <hostwarden/updater/installer_download.h>
#include <ward/tansy/release_catalog.h>

namespace installer_download_tests {
namespace {

using namespace hostwarden::updater;
using hostwarden::updater::testing::UpdateBench;

TEST(ProgressThinner, reports_each_further_mebibyte_and_the_known_total)
{
    struct Case {
        char const* name;
        std::optional<std::uint64_t> total;
        std::vector<std::uint64_t> chunks;
        std::vector<std::uint64_t> reported;
    } const cases[] = {
        { "600,000 bytes with a length", 600000, { 200000, 200000, 200000 }, { 600000 } },
        { "no length, 2.5 MiB in 500 KiB chunks", std::nullopt, std::vector<std::uint64_t>(5, 524288), { 1048576, 2097152 } },
        { "no length, a remainder under a MiB", std::nullopt, { 1048576, 1000 }, { 1048576 } },
        { "an empty chunk at a known total of 0", 0, { 0 }, { 0 } },
    };
    for (auto const& c : cases) {
        ProgressThinner progress { c.total };
        std::vector<std::uint64_t> reported;
        for (auto chunk : c.chunks)
            if (progress.add(chunk))
                reported.push_back(progress.received());
        EXPECT_EQ(reported, c.reported) << c.name;
    }
}

TEST(FetchInstaller, a_download_reports_its_progress_and_stages_a_trusted_archive)
{
    for (bool with_length : { true, false }) {
        UpdateBench bench { with_length ? std::vector<std::string> {} : std::vector<std::string> { "--no-length", "/files/big.tar.gz" } };
        // Any signed bytes will do for the download: 2.5 MiB with no length, 600,000 bytes with one.
        std::string bytes(with_length ? 600000 : 2621440, 'x');
        bench.host.put("/files/big.tar.gz", bytes);
        hostwarden::release_trust::CheckedRelease release;
        release.offer.version = "2.0.0";
        release.offer.installer_url = "https://updates.test/files/big.tar.gz";
        release.offer.installer_signature = bench.keys.sign(bytes);
        release.catalog.release.installer_sha256 = hostwarden::release_trust::sha256_hex(bytes);
        std::string key_file = bench.keys.public_key_file();
        bench.updater->policy.publisher_pins = [&] {
            // The key's digest, as make-test-release prints it.
            bench.publish();
            return bench.pin;
        }();
        release.catalog.release.publisher_spki_sha256 = bench.pin;
        InstallContext install;
        auto failure = bench.run(fetch_installer(*bench.state, install, *bench.updater, release));
        EXPECT_FALSE(failure) << *failure;
        std::vector<nlohmann::json> expected;
        if (with_length)
            expected = { { { "phase", "downloading" }, { "received", 600000 }, { "total", 600000 } } };
        else
            expected = { { { "phase", "downloading" }, { "received", 1048576 }, { "total", nullptr } },
                { { "phase", "downloading" }, { "received", 2097152 }, { "total", nullptr } } };
        auto events = bench.install_events();
        // Chunk boundaries are the transfer's: compare how many reports came and that each crossed its mark.
        ASSERT_EQ(events.size(), expected.size()) << with_length;
        for (std::size_t i = 0; i < events.size(); ++i) {
            EXPECT_EQ(events[i]["total"], expected[i]["total"]);
            EXPECT_GE(events[i]["received"].get<double>(), expected[i]["received"].get<double>());
        }
        auto staged = install.take();
        ASSERT_TRUE(staged);
        EXPECT_EQ(bench.staging_files().size(), 1u);
        EXPECT_EQ(std::filesystem::status(staged->path()).permissions() & std::filesystem::perms::all, std::filesystem::perms::owner_read);
        staged.reset();
        EXPECT_TRUE(bench.staging_files().empty()) << "dropping the staged archive deletes it";
    }
}

} // namespace
} // namespace installer_download_tests
