#pragma once

// Test support: a fresh folder under the temporary folder, removed with everything in it.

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
        std::error_code ignored;
        std::filesystem::remove_all(path, ignored);
    }
    TempDir(TempDir const&) = delete;
    TempDir& operator=(TempDir const&) = delete;
};

} // namespace ward::testing
