#pragma once
// The front end compiled into the program: a read-only table from request path to brotli-compressed bytes, with
// the Content-Security-Policy hash sources that go with the served documents.

#include <cstddef>
#include <optional>
#include <span>
#include <string>
#include <string_view>
#include <vector>
#include <ward/rt/error.h>

namespace hostwarden::context {

/// One embedded file: its absolute path ("/index.html") and its bytes as one brotli stream.
struct Asset {
    std::string_view path;
    std::span<unsigned char const> stored;
};

/// The whole embedded front end. Entries are sorted by path; two entries may share stored bytes.
struct AssetTable {
    std::span<Asset const> entries;
    /// One "'sha256-…'" source per served script; they go with every HTML document.
    std::span<std::string_view const> global_script_hashes;
    /// Per document: its path and the sources of its inline scripts.
    struct DocumentHashes {
        std::string_view path;
        std::span<std::string_view const> sources;
    };
    std::span<DocumentHashes const> document_hashes;

    Asset const* find(std::string_view path) const;
    /// The global script hashes followed by the document's own.
    std::vector<std::string_view> hash_sources(std::string_view path) const;
};

/// The table generated from the front end's build output.
AssetTable const& embedded_assets();

/// Decompresses stored bytes into a new buffer.
ward::rt::ErrorOr<std::string> decompress(std::span<unsigned char const> stored);

/// "'sha256-<base64>'" over the bytes, as the policy's hash source.
std::string sha256_source(std::string_view bytes);

} // namespace hostwarden::context
