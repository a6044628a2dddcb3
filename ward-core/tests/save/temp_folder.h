/*
 * Ties a scratch folder to the lifetime of one object and adds two helpers that write and read
 * whole files as unchanged bytes.
 */
#pragma once

// A unique folder under the system's temporary folder, removed with everything in it when the test ends.

#include <cstdlib>
#include <filesystem>
#include <fstream>
#include <string>
#include <string_view>
#include <unistd.h>

namespace ward::core::testing {

class TempFolder {
public:
    TempFolder()
    {
        // mkdtemp overwrites the six X characters in place, so it needs this writable string and
        // not a temporary one.
        std::string pattern = (std::filesystem::temp_directory_path() / "ward-files-XXXXXX").string();
        char* made = ::mkdtemp(pattern.data());
        m_path = made ? std::filesystem::path(made) : std::filesystem::path();
    }
    ~TempFolder()
    {
        // The error_code overload keeps a failed removal from throwing out of the destructor.
        std::error_code ec;
        std::filesystem::remove_all(m_path, ec);
    }
    // A copy would delete the folder while the other object still uses it.
    TempFolder(TempFolder const&) = delete;
    TempFolder& operator=(TempFolder const&) = delete;

    std::filesystem::path const& path() const { return m_path; }
    std::filesystem::path operator/(std::string_view relative) const { return m_path / relative; }

private:
    std::filesystem::path m_path;
};

inline void write_bytes(std::filesystem::path const& path, std::string_view bytes)
{
    // Missing parent folders are created first, because opening the stream would not create them.
    std::filesystem::create_directories(path.parent_path());
    std::ofstream out(path, std::ios::binary | std::ios::trunc);
    out.write(bytes.data(), static_cast<std::streamsize>(bytes.size()));
}

inline std::string read_bytes(std::filesystem::path const& path)
{
    std::ifstream in(path, std::ios::binary);
    return std::string(std::istreambuf_iterator<char>(in), std::istreambuf_iterator<char>());
}

} // namespace ward::core::testing
