#include <algorithm>
#include <brotli/decode.h>
#include <fmt/format.h>
#include <memory>
#include <hostwarden/context/assets.h>
#include <sodium.h>

namespace hostwarden::context {

Asset const* AssetTable::find(std::string_view path) const
{
    auto it = std::lower_bound(entries.begin(), entries.end(), path, [](Asset const& asset, std::string_view key) { return asset.path < key; });
    if (it == entries.end() || it->path != path)
        return nullptr;
    return &*it;
}

std::vector<std::string_view> AssetTable::hash_sources(std::string_view path) const
{
    std::vector<std::string_view> sources { global_script_hashes.begin(), global_script_hashes.end() };
    for (auto const& document : document_hashes)
        if (document.path == path)
            sources.insert(sources.end(), document.sources.begin(), document.sources.end());
    return sources;
}

ward::rt::ErrorOr<std::string> decompress(std::span<unsigned char const> stored)
{
    std::unique_ptr<BrotliDecoderState, decltype(&BrotliDecoderDestroyInstance)> state {
        BrotliDecoderCreateInstance(nullptr, nullptr, nullptr), &BrotliDecoderDestroyInstance
    };
    if (!state)
        return std::unexpected(ward::rt::Error::with_message("Could not start the brotli decoder."));
    std::string out;
    std::size_t available_in = stored.size();
    auto const* next_in = stored.data();
    char buffer[65536];
    while (true) {
        std::size_t available_out = sizeof buffer;
        auto* next_out = reinterpret_cast<std::uint8_t*>(buffer);
        auto result = BrotliDecoderDecompressStream(state.get(), &available_in, &next_in, &available_out, &next_out, nullptr);
        out.append(buffer, sizeof buffer - available_out);
        if (result == BROTLI_DECODER_RESULT_SUCCESS)
            return out;
        if (result == BROTLI_DECODER_RESULT_NEEDS_MORE_OUTPUT)
            continue;
        return std::unexpected(ward::rt::Error::with_message("An embedded front-end file is not a valid brotli stream."));
    }
}

std::string sha256_source(std::string_view bytes)
{
    unsigned char digest[crypto_hash_sha256_BYTES];
    crypto_hash_sha256(digest, reinterpret_cast<unsigned char const*>(bytes.data()), bytes.size());
    char text[sodium_base64_ENCODED_LEN(crypto_hash_sha256_BYTES, sodium_base64_VARIANT_ORIGINAL)];
    sodium_bin2base64(text, sizeof text, digest, sizeof digest, sodium_base64_VARIANT_ORIGINAL);
    return fmt::format("'sha256-{}'", text);
}

} // namespace hostwarden::context
