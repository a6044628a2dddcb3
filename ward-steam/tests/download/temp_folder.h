#pragma once

#include <atomic>
#include <filesystem>
#include <string>
#include <unistd.h>

namespace ward::steam::testing {

/// A fresh folder under the system's temporary folder, removed with everything in it.
struct TempFolder {
    std::filesystem::path path;

    explicit TempFolder(std::string const& label = "t")
    {
        static std::atomic<int> counter { 0 };
        path = std::filesystem::temp_directory_path()
            / ("ward-steam-" + label + "-" + std::to_string(::getpid()) + "-" + std::to_string(counter++));
        std::filesystem::remove_all(path);
        std::filesystem::create_directories(path);
    }
    ~TempFolder()
    {
        std::error_code ec;
        std::filesystem::remove_all(path, ec);
    }
};

} // namespace ward::steam::testing
