// Small members inflated whole by libdeflate: the same bytes libzip streams for every size around the bound and
// the block size, and nothing for a member that must be streamed; a small member damaged or misdescribed fails (or
// passes) verification and restore exactly as libzip's own read of it says.

#include <fmt/format.h>
#include <gtest/gtest.h>
#include <optional>
#include <random>
#include <ward/core/backup/archive_verify.h>
#include <ward/core/backup/restore.h>
#include "backup/libzip_api.h"
#include "backup/member_deflation.h"
#include "backup/restore_fixture.h"
#include "backup/whole_member_inflate.h"
#include <ward/testing/damaged_zip.h>

using namespace ward::core;
using namespace ward::core::backup;
using namespace ward::core::testing;
namespace fs = std::filesystem;

namespace {

std::string whole_save_like(std::size_t length, unsigned seed)
{
    std::mt19937_64 random { seed };
    std::string bytes(length, '\0');
    for (std::size_t i = 0; i < length; ++i)
        bytes[i] = (i / 8) % 4 == 0 ? static_cast<char>(i & 0x3f) : static_cast<char>(random());
    return bytes;
}

std::uint64_t whole_index_of(BackupArchive& archive, std::string const& name)
{
    zip_int64_t index = zip_name_locate(archive.handle(), name.c_str(), ZIP_FL_ENC_RAW);
    EXPECT_GE(index, 0) << name;
    return static_cast<std::uint64_t>(index);
}

// What libzip's own streaming read of a member gives: its bytes up to `limit`, or its error's text.
struct LibzipRead {
    std::optional<std::string> error;
    std::string bytes;
};

LibzipRead libzip_read(fs::path const& archive, std::string const& name, std::uint64_t limit)
{
    LibzipRead read;
    int code = 0;
    zip_t* handle = zip_open(archive.c_str(), ZIP_RDONLY, &code);
    if (!handle) {
        read.error = fmt::format("zip_open failed with code {}", code);
        return read;
    }
    zip_file_t* member = zip_fopen(handle, name.c_str(), 0);
    if (!member) {
        read.error = zip_error_strerror(zip_get_error(handle));
    } else {
        std::string chunk(65536, '\0');
        while (read.bytes.size() < limit) {
            zip_int64_t n = zip_fread(member, chunk.data(), std::min<std::uint64_t>(chunk.size(), limit - read.bytes.size()));
            if (n < 0) {
                read.error = zip_error_strerror(zip_file_get_error(member));
                break;
            }
            if (n == 0)
                break;
            read.bytes.append(chunk.data(), static_cast<std::size_t>(n));
        }
        zip_fclose(member);
    }
    zip_discard(handle);
    return read;
}

// The little-endian field of `width` bytes at `at` of the central directory entry of `member`, changed by `change`.
void patch_central_entry(fs::path const& archive, std::string const& member, std::size_t field, std::function<std::uint32_t(std::uint32_t)> const& change)
{
    auto bytes = ward::testing::read_text(archive);
    std::string const signature { "PK\x01\x02", 4 };
    for (auto at = bytes.find(signature); at != std::string::npos; at = bytes.find(signature, at + 4)) {
        auto const name_length = ward::testing::detail::zip_le(bytes, at + 28, 2);
        if (std::string_view(bytes).substr(at + 46, name_length) != member)
            continue;
        std::uint32_t value = change(ward::testing::detail::zip_le(bytes, at + field, 4));
        for (std::size_t i = 0; i < 4; ++i)
            bytes[at + field + i] = static_cast<char>(value >> (8 * i));
        ward::testing::write_text(archive, bytes);
        return;
    }
    ADD_FAILURE() << member << " has no central directory entry";
}

constexpr std::size_t central_crc = 16;
constexpr std::size_t central_compressed_size = 20;
constexpr std::size_t central_size = 24;

} // namespace

// Sizes around the block size (members of one block are libdeflate's, larger ones zlib's blocks joined by sync
// flushes) and around the bound; the bound itself is still inflated whole, one byte more is streamed.
TEST(WholeMemberInflate, the_creators_members_up_to_the_bound_inflate_whole_to_their_bytes_and_larger_ones_are_left_to_the_stream)
{
    RestoreInstall install;
    backup::BackupInstance source { install.spec.slug, install.temp / "source", install.spec.id };
    auto const world = save::backup_save_games_root(source.install_dir) / std::string(restore_guid);
    std::map<std::string, std::string> files;
    std::size_t const sizes[] = { 0, 1, 1000, deflate_block_bytes - 1, deflate_block_bytes, 3 * deflate_block_bytes + 7, whole_inflate_bytes,
                                  whole_inflate_bytes + 1 };
    unsigned seed = 1;
    for (auto size : sizes) {
        auto name = fmt::format("Players/{}.sav", size);
        files["world/" + name] = whole_save_like(size, seed++);
        ward::testing::write_text(world / name, files["world/" + name]);
    }
    std::atomic<bool> cancel { false };
    auto created = backup::create_backup_archive(source, 17, install.temp / "backups", cancel, { .now = restore_now, .threads = 4 });
    ASSERT_TRUE(created) << created.error().text();

    auto archive = open_backup_archive(created->path);
    ASSERT_TRUE(archive) << archive.error().text();
    WholeMemberInflater whole;
    for (auto const& [name, bytes] : files) {
        auto const index = whole_index_of(*archive, name);
        auto inflated = whole.inflate(*archive, index, bytes.size() + 1);
        if (bytes.size() > whole_inflate_bytes) {
            EXPECT_FALSE(inflated) << name;
            continue;
        }
        ASSERT_TRUE(inflated) << name;
        EXPECT_TRUE(std::string(inflated->begin(), inflated->end()) == bytes) << name << " differs";
        // At the limit the stream stops there, so the member is not inflated whole.
        EXPECT_FALSE(whole.inflate(*archive, index, bytes.size())) << name;
    }
    auto verified = verify_backup_archive(created->path);
    ASSERT_TRUE(verified) << verified.error().text();
    EXPECT_EQ(verified->files_verified, files.size());
}

// Each fault of one small member: verification and restore must fail, or pass, exactly as libzip's own streaming
// read of the member leads them to (its error text, or the bytes it reads against the manifest); a damaged member
// and a wrong CRC must fail both. (libzip takes a central directory's wrong sizes as long as the data is whole.)
TEST(WholeMemberInflate, a_damaged_or_misdescribed_small_member_fails_or_passes_verification_and_restore_as_libzip_reads_it)
{
    RestoreInstall maker;
    backup::BackupInstance source { maker.spec.slug, maker.temp / "source", maker.spec.id };
    auto const world = save::backup_save_games_root(source.install_dir) / std::string(restore_guid);
    std::string const member = "world/Players/7.sav";
    std::string const member_bytes = whole_save_like(150000, 7);
    ward::testing::write_text(world / "Players/7.sav", member_bytes);
    for (unsigned i = 0; i < 12; ++i)
        ward::testing::write_text(world / fmt::format("Players/{}x.sav", i), restore_noise(3000 + 1000 * i, i));
    ward::testing::write_text(world / "Level.sav", whole_save_like(3 << 20, 99));
    std::atomic<bool> cancel { false };
    auto created = backup::create_backup_archive(source, 17, maker.temp / "backups", cancel, { .now = restore_now });
    ASSERT_TRUE(created) << created.error().text();
    auto const digest = digest_hex(member_bytes);

    struct Case {
        std::string label;
        std::function<void(fs::path const&)> fault;
        bool must_fail;
    };
    auto const change = [&](std::size_t field, std::function<std::uint32_t(std::uint32_t)> how) {
        return [=](fs::path const& archive) { patch_central_entry(archive, member, field, how); };
    };
    std::vector<Case> const cases = {
        { "damaged data", [&](fs::path const& archive) { ASSERT_TRUE(ward::testing::damage_zip_member_data(archive, member)); }, true },
        { "wrong crc", change(central_crc, [](std::uint32_t v) { return v ^ 0x00010000U; }), true },
        { "size one more", change(central_size, [](std::uint32_t v) { return v + 1; }), false },
        { "size one less", change(central_size, [](std::uint32_t v) { return v - 1; }), false },
        { "compressed size one less", change(central_compressed_size, [](std::uint32_t v) { return v - 1; }), false },
        { "compressed size one more", change(central_compressed_size, [](std::uint32_t v) { return v + 1; }), false },
    };
    for (auto const& c : cases) {
        RestoreInstall install;
        install.write_old_world();
        auto const archive = install.temp / "backups" / "faulty.zip";
        fs::create_directories(archive.parent_path());
        fs::copy_file(created->path, archive);
        c.fault(archive);

        auto const reference = libzip_read(archive, member, member_bytes.size() + 1);
        bool const intact = !reference.error && reference.bytes == member_bytes;
        if (c.must_fail) {
            EXPECT_FALSE(intact) << c.label << ": libzip reads the member as intact";
        }

        auto verified = verify_backup_archive(archive);
        auto restored = run_restore_task(archive, install.spec, RestoreSeams { .now = restore_now });
        if (intact) {
            EXPECT_TRUE(verified) << c.label << ": " << verified.error().text();
            EXPECT_TRUE(restored) << c.label << ": " << restored.error().text();
            continue;
        }
        ASSERT_FALSE(verified) << c.label;
        ASSERT_FALSE(restored) << c.label;
        EXPECT_TRUE(verified.error().is(CoreErrorKind::InvalidSpec)) << c.label;
        // Data libzip cannot read is a failed read for the restore (Io), a damaged archive for the verification.
        EXPECT_TRUE(restored.error().is(reference.error ? CoreErrorKind::Io : CoreErrorKind::InvalidSpec)) << c.label;
        std::string verify_reason;
        std::string restore_reason;
        if (reference.error) {
            verify_reason = fmt::format("{} could not be read back ({})", member, *reference.error);
            restore_reason = fmt::format("{} could not be extracted ({}); nothing has been restored", member, *reference.error);
        } else {
            verify_reason = fmt::format("{} does not match manifest.json (expected sha256 {} of {} bytes, read back {} of {} bytes)", member, digest,
                                        member_bytes.size(), digest_hex(reference.bytes), reference.bytes.size());
            restore_reason = fmt::format("{} failed verification (expected sha256 {} of {} bytes, extracted {} of {} bytes); nothing has been restored", member,
                                         digest, member_bytes.size(), digest_hex(reference.bytes), reference.bytes.size());
        }
        EXPECT_EQ(verified.error().message(), archive.string() + ": " + verify_reason + "; the archive failed verification and cannot be relied on") << c.label;
        EXPECT_EQ(restored.error().message(), archive.string() + ": " + restore_reason) << c.label;
        EXPECT_EQ(tree_of(install.live()).at("Level.sav"), "old level") << c.label;
        EXPECT_TRUE(install.leftover_staging().empty()) << c.label;
    }
}
