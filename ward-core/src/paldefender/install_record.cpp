/*
 * Keeps a JSON record of the SHA-256 of each installed file, and computes such digests so that a
 * later install can recognise its own copies. Reading is lenient: an absent or malformed record
 * comes back empty, which makes the files on disk count as not ours. Writing reports its failure,
 * and the install rolls back on it.
 */
#include <ward/core/paldefender/install_record.h>

#include <array>
#include <cerrno>
#include <fcntl.h>
#include <memory>
#include <unistd.h>
#include <ward/core/hash/sha256.h>
#include <ward/core/paldefender/plugin_layout.h>
#include <ward/rt/atomic_file.h>
#include <ward/rt/json.h>
#include <ward/rt/unique_fd.h>

namespace ward::core::paldefender {

namespace {

// A SHA-256 is 32 bytes, hence 64 hex digits. Uppercase is rejected, as digests are later compared
// as plain text.
bool is_hex_digest(std::string const& text)
{
    return text.size() == 64 && text.find_first_not_of("0123456789abcdef") == std::string::npos;
}

} // namespace

InstallRecord read_install_record(std::filesystem::path const& win64)
{
    auto text = rt::read_file(win64 / std::string(install_record_name));
    if (!text)
        return {};
    auto document = rt::json::parse(*text);
    if (!document || !document->is_object() || !document->contains("files") || !(*document)["files"].is_object())
        return {};
    // One bad digest drops only its own entry; the remaining names are still recognised.
    InstallRecord record;
    for (auto const& [name, digest] : (*document)["files"].items())
        if (digest.is_string() && is_hex_digest(digest.get<std::string>()))
            record.emplace(name, digest.get<std::string>());
    return record;
}

CoreErrorOr<void> write_install_record(std::filesystem::path const& win64, InstallRecord const& record)
{
    rt::json::OrderedJson files = rt::json::OrderedJson::object();
    for (auto const& [name, digest] : record)
        files[name] = digest;
    rt::json::OrderedJson document = { { "files", files } };
    auto written = rt::write_file_atomically(win64 / std::string(install_record_name), document.dump(2) + "\n");
    if (!written)
        return fail(CoreError::io(std::move(written).error()));
    return {};
}

// Hashes from the descriptor's current offset to the end, without rewinding first or closing it
// afterwards.
std::expected<std::string, int> descriptor_sha256(int fd)
{
    // NB: the interface answers errno values; OpenSSL fails here only when it cannot allocate its state.
    auto state = Sha256::create();
    if (!state)
        return std::unexpected(ENOMEM);
    // On the heap, to keep 64 KiB off the caller's stack.
    auto buffer = std::make_unique<std::array<unsigned char, 65536>>();
    for (;;) {
        auto n = ::read(fd, buffer->data(), buffer->size());
        if (n < 0 && errno == EINTR)
            continue;
        if (n < 0)
            return std::unexpected(errno);
        if (n == 0)
            break;
        if (!state->update(std::span(buffer->data(), static_cast<std::size_t>(n))))
            return std::unexpected(ENOMEM);
    }
    auto text = state->finish_hex();
    if (!text)
        return std::unexpected(ENOMEM);
    return std::move(*text);
}

// Empty when the file cannot be opened or read. Compared with a recorded digest, an empty optional
// is unequal, so such a file is not taken for ours.
std::optional<std::string> file_sha256(std::filesystem::path const& path)
{
    rt::UniqueFd fd { ::open(path.c_str(), O_RDONLY | O_CLOEXEC) };
    if (!fd)
        return std::nullopt;
    auto digest = descriptor_sha256(fd.get());
    if (!digest)
        return std::nullopt;
    return std::move(*digest);
}

} // namespace ward::core::paldefender
