#pragma once

// Test support: a fresh folder under the temporary folder (mkdtemp), removed with everything in it. The one
// temporary-folder helper of every library's tests.

#include <cstdlib>
#include <filesystem>
#include <stdexcept>
#include <string>
#include <string_view>
#include <system_error>

namespace ward::testing {

struct TempDir {
    std::filesystem::path path;

    explicit TempDir(std::string_view prefix = "hostwarden-test")
    {
        std::string pattern = (std::filesystem::temp_directory_path() / (std::string { prefix } + "-XXXXXX")).string();
        if (!::mkdtemp(pattern.data()))
            throw std::runtime_error("mkdtemp failed");
        path = pattern;
    }
    ~TempDir()
    {
        // A test may have taken its own rights away to provoke a failure; give them back before removing.
        std::error_code ignored;
        std::filesystem::permissions(path, std::filesystem::perms::owner_all, std::filesystem::perm_options::add, ignored);
        std::filesystem::remove_all(path, ignored);
    }
    TempDir(TempDir const&) = delete;
    TempDir& operator=(TempDir const&) = delete;

    std::filesystem::path operator/(std::string_view relative) const { return path / relative; }
};

} // namespace ward::testing
