// Build step: turns the front end's build output into a C++ source holding the brotli-compressed files and the
// Content-Security-Policy hash sources of the scripts. Usage: embed_assets <dist folder> <output .cpp>
// Without a dist folder the table holds a one-page notice, so the C++ tree builds before the front end does.

#include <algorithm>
#include <brotli/encode.h>
#include <cstdio>
#include <filesystem>
#include <fstream>
#include <iostream>
#include <map>
#include <sodium.h>
#include <sstream>
#include <string>
#include <vector>

namespace fs = std::filesystem;

namespace {

std::string read_all(fs::path const& path)
{
    std::ifstream in { path, std::ios::binary };
    std::ostringstream buffer;
    buffer << in.rdbuf();
    return buffer.str();
}

std::string compress(std::string const& bytes)
{
    std::size_t size = BrotliEncoderMaxCompressedSize(bytes.size());
    if (size == 0)
        size = bytes.size() + 1024;
    std::string out(size, '\0');
    if (!BrotliEncoderCompress(BROTLI_MAX_QUALITY, BROTLI_DEFAULT_WINDOW, BROTLI_MODE_GENERIC, bytes.size(),
                               reinterpret_cast<std::uint8_t const*>(bytes.data()), &size, reinterpret_cast<std::uint8_t*>(out.data()))) {
        std::cerr << "embed_assets: brotli compression failed\n";
        std::exit(1);
    }
    out.resize(size);
    return out;
}

std::string sha256_source(std::string_view bytes)
{
    unsigned char digest[crypto_hash_sha256_BYTES];
    crypto_hash_sha256(digest, reinterpret_cast<unsigned char const*>(bytes.data()), bytes.size());
    char text[sodium_base64_ENCODED_LEN(crypto_hash_sha256_BYTES, sodium_base64_VARIANT_ORIGINAL)];
    sodium_bin2base64(text, sizeof text, digest, sizeof digest, sodium_base64_VARIANT_ORIGINAL);
    return "'sha256-" + std::string { text } + "'";
}

// The text of every inline classic script: exactly the characters between "<script…>" and "</script>", for
// script elements without a src attribute.
std::vector<std::string> inline_scripts(std::string const& html)
{
    std::vector<std::string> scripts;
    std::size_t at = 0;
    while ((at = html.find("<script", at)) != std::string::npos) {
        auto tag_end = html.find('>', at);
        if (tag_end == std::string::npos)
            break;
        std::string tag = html.substr(at, tag_end - at);
        auto close = html.find("</script>", tag_end);
        if (close == std::string::npos)
            break;
        if (tag.find(" src=") == std::string::npos)
            scripts.push_back(html.substr(tag_end + 1, close - tag_end - 1));
        at = close;
    }
    return scripts;
}

std::string escape(std::string const& text)
{
    std::string out;
    for (char c : text) {
        if (c == '"' || c == '\\')
            out += '\\';
        out += c;
    }
    return out;
}

constexpr char const* fallback_page = R"(<!doctype html>
<html lang="en"><head><meta charset="UTF-8" /><title>Hostwarden</title></head>
<body style="background:#0C1017;color:#c9d1d9;font-family:system-ui,sans-serif">
<p>The front end was not built into this program. Run <code>scripts/frontend.sh build</code>, then build again.</p>
</body></html>
)";

} // namespace

int main(int argc, char** argv)
{
    if (argc != 3) {
        std::cerr << "usage: embed_assets <dist folder> <output .cpp>\n";
        return 2;
    }
    if (sodium_init() < 0)
        return 1;
    fs::path const dist = argv[1];
    std::map<std::string, std::string> files; // absolute request path -> contents
    std::error_code ec;
    if (fs::is_regular_file(dist / "index.html", ec)) {
        for (auto const& entry : fs::recursive_directory_iterator(dist)) {
            if (!entry.is_regular_file())
                continue;
            auto relative = fs::relative(entry.path(), dist).generic_string();
            files["/" + relative] = read_all(entry.path());
        }
    } else {
        files["/index.html"] = fallback_page;
    }

    std::map<std::string, std::size_t> blob_of_contents; // contents -> blob index (identical files share bytes)
    std::vector<std::string> blobs;
    std::vector<std::pair<std::string, std::size_t>> entries;
    std::vector<std::string> global_hashes;
    std::vector<std::pair<std::string, std::vector<std::string>>> documents;
    for (auto const& [path, contents] : files) {
        auto [it, fresh] = blob_of_contents.try_emplace(contents, blobs.size());
        if (fresh)
            blobs.push_back(compress(contents));
        entries.emplace_back(path, it->second);
        if (path.ends_with(".js") || path.ends_with(".mjs"))
            global_hashes.push_back(sha256_source(contents));
        if (path.ends_with(".html")) {
            std::vector<std::string> sources;
            for (auto const& script : inline_scripts(contents))
                sources.push_back(sha256_source(script));
            if (!sources.empty())
                documents.emplace_back(path, std::move(sources));
        }
    }

    std::ostringstream out;
    out << "// Generated by embed_assets from the front end's build output. Do not edit.\n"
        << "#include <hostwarden/context/assets.h>\n\nnamespace hostwarden::context {\nnamespace {\n\n";
    for (std::size_t i = 0; i < blobs.size(); ++i) {
        out << "unsigned char const blob_" << i << "[] = {";
        for (std::size_t j = 0; j < blobs[i].size(); ++j) {
            if (j % 24 == 0)
                out << "\n";
            out << static_cast<unsigned>(static_cast<unsigned char>(blobs[i][j])) << ",";
        }
        out << "\n};\n";
    }
    out << "\nAsset const entries[] = {\n";
    for (auto const& [path, blob] : entries)
        out << "    { \"" << escape(path) << "\", { blob_" << blob << ", sizeof blob_" << blob << " } },\n";
    out << "};\n\nstd::string_view const global_hashes[] = {\n";
    for (auto const& source : global_hashes)
        out << "    \"" << source << "\",\n";
    if (global_hashes.empty())
        out << "    \"\",\n";
    out << "};\n\n";
    for (std::size_t i = 0; i < documents.size(); ++i) {
        out << "std::string_view const document_" << i << "[] = {\n";
        for (auto const& source : documents[i].second)
            out << "    \"" << source << "\",\n";
        out << "};\n";
    }
    out << "\nAssetTable::DocumentHashes const documents[] = {\n";
    for (std::size_t i = 0; i < documents.size(); ++i)
        out << "    { \"" << escape(documents[i].first) << "\", document_" << i << " },\n";
    if (documents.empty())
        out << "    { \"\", {} },\n";
    out << "};\n\n} // namespace\n\nAssetTable const& embedded_assets()\n{\n"
        << "    static AssetTable const table { entries, std::span { global_hashes }.first(" << global_hashes.size() << "), "
        << "std::span { documents }.first(" << documents.size() << ") };\n    return table;\n}\n\n"
        << "} // namespace hostwarden::context\n";

    fs::path const output = argv[2];
    fs::create_directories(output.parent_path());
    auto temporary = output;
    temporary += ".tmp";
    {
        std::ofstream file { temporary, std::ios::binary };
        file << out.str();
        if (!file) {
            std::cerr << "embed_assets: cannot write " << temporary << "\n";
            return 1;
        }
    }
    fs::rename(temporary, output);
    return 0;
}
