#pragma once

#include <filesystem>
#include <stdexcept>
#include <string>
#include <cstdlib>
#include <system_error>

namespace hostwarden::testing {

/// A fresh folder under the temporary folder, removed with everything in it.
struct TempDir {
    std::filesystem::path path;

    TempDir()
    {
        std::string pattern = (std::filesystem::temp_directory_path() / "hostwarden-test-XXXXXX").string();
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

} // namespace hostwarden::testing
