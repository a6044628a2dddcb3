#pragma once

// Test support: a throw-away minisign key pair made with Debian's minisign tool at test time (-G -W: no
// password), signatures made by the tool over test documents (prehashed by default, legacy with -l), and the
// tool's own verdict on a signature (-V), so that fixtures are never hand-made.

#include <cstdlib>
#include <filesystem>
#include <fstream>
#include <sstream>
#include <stdexcept>
#include <string>
#include <string_view>
#include <ward/testing/temp_dir.h>

namespace ward::testing {

enum class MinisignForm { Prehashed, Legacy };

inline std::string base64_encode(std::string_view bytes)
{
    static constexpr char alphabet[] = "ABCDEFGHIJKLMNOPQRSTUVWXYZabcdefghijklmnopqrstuvwxyz0123456789+/";
    std::string out;
    std::size_t i = 0;
    for (; i + 2 < bytes.size(); i += 3) {
        unsigned v = (static_cast<unsigned char>(bytes[i]) << 16) | (static_cast<unsigned char>(bytes[i + 1]) << 8) | static_cast<unsigned char>(bytes[i + 2]);
        out += { alphabet[v >> 18], alphabet[(v >> 12) & 63], alphabet[(v >> 6) & 63], alphabet[v & 63] };
    }
    if (i + 1 == bytes.size()) {
        unsigned v = static_cast<unsigned char>(bytes[i]) << 16;
        out += { alphabet[v >> 18], alphabet[(v >> 12) & 63], '=', '=' };
    } else if (i + 2 == bytes.size()) {
        unsigned v = (static_cast<unsigned char>(bytes[i]) << 16) | (static_cast<unsigned char>(bytes[i + 1]) << 8);
        out += { alphabet[v >> 18], alphabet[(v >> 12) & 63], alphabet[(v >> 6) & 63], '=' };
    }
    return out;
}

inline std::string slurp(std::filesystem::path const& path)
{
    std::ifstream in(path, std::ios::binary);
    std::ostringstream text;
    text << in.rdbuf();
    return text.str();
}

inline void spill(std::filesystem::path const& path, std::string_view bytes)
{
    std::ofstream out(path, std::ios::binary | std::ios::trunc);
    out.write(bytes.data(), static_cast<std::streamsize>(bytes.size()));
}

class MinisignKeys {
public:
    MinisignKeys()
    {
        if (!quiet("minisign -G -W -p '" + file("key.pub") + "' -s '" + file("key.sec") + "'"))
            throw std::runtime_error("minisign could not make a test key pair");
    }

    /// The .pub file as minisign wrote it (comment line, key line, newline).
    std::string public_key_file() const { return slurp(m_dir / "key.pub"); }
    /// What the program is configured with: the standard Base64 of the .pub file.
    std::string public_key() const { return base64_encode(public_key_file()); }
    std::string secret_key_path() const { return file("key.sec"); }

    /// The .minisig text the tool writes for the document. The comment must not hold a single quote.
    std::string sign(std::string_view document, MinisignForm form = MinisignForm::Prehashed, std::string const& trusted_comment = "timestamp:1700000000") const
    {
        spill(m_dir / "doc", document);
        std::filesystem::remove(m_dir / "doc.minisig");
        std::string legacy = form == MinisignForm::Legacy ? " -l" : "";
        if (!quiet("minisign -S" + legacy + " -s '" + file("key.sec") + "' -m '" + file("doc") + "' -x '" + file("doc.minisig") + "' -t '" + trusted_comment + "'"))
            throw std::runtime_error("minisign could not sign a test document");
        return slurp(m_dir / "doc.minisig");
    }

    /// Whether `minisign -V` accepts the signature over the document with this key.
    bool tool_verifies(std::string_view document, std::string_view signature) const
    {
        spill(m_dir / "check", document);
        spill(m_dir / "check.minisig", signature);
        return quiet("minisign -V -q -p '" + file("key.pub") + "' -m '" + file("check") + "' -x '" + file("check.minisig") + "'");
    }

private:
    std::string file(std::string_view name) const { return (m_dir / name).string(); }
    static bool quiet(std::string const& command) { return std::system(("(" + command + ") </dev/null >/dev/null 2>&1").c_str()) == 0; }

    TempDir m_dir { "ward-test-minisign" };
};

} // namespace ward::testing
