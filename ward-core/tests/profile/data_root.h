/*
 * Gives a test a scratch folder tied to the lifetime of one DataRoot object, plus free functions
 * that write, read, list and check the mode of files. The functions share no state and accept any
 * path, inside such a folder or not.
 */
#pragma once

// A unique data folder per test, removed with everything in it afterwards.

#include <cstdlib>
#include <filesystem>
#include <fstream>
#include <string>
#include <string_view>
#include <sys/stat.h>
#include <algorithm>
#include <vector>

namespace ward::core::testing {

class DataRoot {
public:
    DataRoot()
    {
        // mkdtemp replaces the six X characters in place, so the pattern has to be a writable
        // string.
        std::string pattern = (std::filesystem::temp_directory_path() / "ward-core-model-XXXXXX").string();
        m_path = ::mkdtemp(pattern.data());
    }
    ~DataRoot()
    {
        std::error_code ignored;
        // Owner access comes back first, since a test may have removed it and the folder could
        // then not be emptied; errors are collected because a destructor must not throw.
        std::filesystem::permissions(m_path, std::filesystem::perms::owner_all, ignored);
        std::filesystem::remove_all(m_path, ignored);
    }
    DataRoot(DataRoot const&) = delete;
    DataRoot& operator=(DataRoot const&) = delete;

    std::filesystem::path const& path() const { return m_path; }

private:
    std::filesystem::path m_path;
};

inline void write_text(std::filesystem::path const& path, std::string_view text)
{
    std::filesystem::create_directories(path.parent_path());
    std::ofstream out(path, std::ios::binary | std::ios::trunc);
    out.write(text.data(), static_cast<std::streamsize>(text.size()));
}

inline std::string read_text(std::filesystem::path const& path)
{
    std::ifstream in(path, std::ios::binary);
    return { std::istreambuf_iterator<char>(in), std::istreambuf_iterator<char>() };
}

inline mode_t mode_of(std::filesystem::path const& path)
{
    // lstat describes a symbolic link itself, not its target.
    struct stat info {};
    ::lstat(path.c_str(), &info);
    return info.st_mode & 07777;
}

/// The names in a folder, sorted.
inline std::vector<std::string> names_in(std::filesystem::path const& folder)
{
    std::vector<std::string> names;
    for (auto const& entry : std::filesystem::directory_iterator(folder))
        names.push_back(entry.path().filename().string());
    std::sort(names.begin(), names.end());
    return names;
}

} // namespace ward::core::testing
