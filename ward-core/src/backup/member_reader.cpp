#include "backup/member_reader.h"

#include <array>
#include <memory>
#include <sys/stat.h>
#include <ward/core/hash/sha256.h>
#include "backup/chunk_pipeline.h"
#include "backup/libzip_api.h"
#include "backup/whole_member_inflate.h"
#include "backup/zip_errors.h"

namespace ward::core::backup {

namespace {

struct MemberCloser {
    void operator()(zip_file_t* member) const { zip_fclose(member); }
};

} // namespace

CoreErrorOr<std::string> archive_member_name(BackupArchive& archive, std::uint64_t index, std::filesystem::path const& archive_path)
{
    char const* name = zip_get_name(archive.handle(), index, ZIP_FL_ENC_RAW);
    if (!name)
        return fail(from_zip_error(zip_get_error(archive.handle()), archive_path));
    return std::string(name);
}

std::uint64_t archive_member_count(BackupArchive& archive)
{
    zip_int64_t count = zip_get_num_entries(archive.handle(), 0);
    return count < 0 ? 0 : static_cast<std::uint64_t>(count);
}

bool archive_member_is_link(BackupArchive& archive, std::uint64_t index)
{
    zip_uint8_t system = 0;
    zip_uint32_t attributes = 0;
    if (zip_file_get_external_attributes(archive.handle(), index, 0, &system, &attributes) != 0)
        return false;
    return system == ZIP_OPSYS_UNIX && ((attributes >> 16) & S_IFMT) == S_IFLNK;
}

bool is_skipped_member(std::string_view name)
{
    return name == manifest_member || name.ends_with('/') || name.ends_with('\\');
}

CoreErrorOr<MemberDigest> read_member_digest(BackupArchive& archive, std::uint64_t index, std::string_view name,
                                             std::filesystem::path const& archive_path, std::uint64_t limit, MemberSink const& sink,
                                             WholeMemberInflater* whole, MemberReadFor purpose)
{
    auto digest = Sha256::create();
    if (!digest)
        return fail(std::move(digest).error());
    MemberDigest read;
    auto const consume = [&digest, &sink](std::span<unsigned char const> chunk) -> CoreErrorOr<void> {
        if (auto hashed = digest->update(chunk); !hashed)
            return fail(std::move(hashed).error());
        if (sink)
            return sink(chunk);
        return {};
    };
    auto const finish = [&digest, &read]() -> CoreErrorOr<MemberDigest> {
        auto sum = digest->finish_hex();
        if (!sum)
            return fail(std::move(sum).error());
        read.sha256 = std::move(*sum);
        return read;
    };

    if (whole) {
        // NB: nothing reaches the digest or the sink before the whole member has inflated and matched its CRC-32,
        // so a member that does not is streamed below from its start, and fails there as it always has.
        if (auto bytes = whole->inflate(archive, index, limit)) {
            for (std::size_t at = 0; at < bytes->size(); at += member_chunk_bytes)
                if (auto taken = consume(bytes->subspan(at, std::min(member_chunk_bytes, bytes->size() - at))); !taken)
                    return fail(std::move(taken).error());
            read.bytes = bytes->size();
            return finish();
        }
    }

    std::unique_ptr<zip_file_t, MemberCloser> member { zip_fopen_index(archive.handle(), index, 0) };
    if (!member)
        return fail(from_zip_member_error(zip_get_error(archive.handle()), archive_path, name));
    // One read into `into`: how many bytes came (0 at the member's end), never past the limit.
    auto const read_some = [&](unsigned char* into, std::size_t room) -> CoreErrorOr<std::size_t> {
        auto want = std::min<std::uint64_t>(room, limit - read.bytes);
        zip_int64_t n = zip_fread(member.get(), into, want);
        if (n < 0) {
            auto* error = zip_file_get_error(member.get());
            return fail(purpose == MemberReadFor::Extract ? from_zip_extract_error(error, archive_path, name) : from_zip_member_error(error, archive_path, name));
        }
        read.bytes += static_cast<std::uint64_t>(n);
        return static_cast<std::size_t>(n);
    };
    if (limit > pipelined_member_bytes) {
        // Inflate here, digest and sink on the pipeline's thread: the digest is the consumer's alone until `finish`.
        ChunkPipeline pipeline { consume };
        while (read.bytes < limit) {
            auto buffer = pipeline.acquire();
            if (!buffer)
                return fail(std::move(buffer).error());
            auto n = read_some(buffer->data(), buffer->size());
            if (!n)
                return fail(std::move(n).error());
            if (*n == 0)
                break;
            pipeline.submit(*n);
        }
        if (auto consumed = pipeline.finish(); !consumed)
            return fail(std::move(consumed).error());
    } else {
        // NB: on the heap: 64 KiB is too much for the stacks of the blocking pool's threads under sanitizers.
        auto buffer = std::make_unique<std::array<unsigned char, member_chunk_bytes>>();
        while (read.bytes < limit) {
            auto n = read_some(buffer->data(), buffer->size());
            if (!n)
                return fail(std::move(n).error());
            if (*n == 0)
                break;
            if (auto taken = consume(std::span<unsigned char const>(buffer->data(), *n)); !taken)
                return fail(std::move(taken).error());
        }
    }
    return finish();
}

} // namespace ward::core::backup
