/*
 * Gives tests a scratch folder tied to an object's lifetime, and reads or replaces whole files
 * byte for byte.
 */
#pragma once

#include <atomic>
#include <filesystem>
#include <fstream>
#include <string>
#include <unistd.h>

namespace ward::proc::testing {

/// A fresh folder under the system's temporary folder, removed on destruction.
struct TempDir {
    std::filesystem::path path;
    explicit TempDir(std::string const& name)
    {
        static std::atomic<int> counter { 0 };
        // The pid separates concurrent processes, the counter folders within one: "log" in pid 42
        // gives ward-proc-log-42-0 first.
        path = std::filesystem::temp_directory_path() / ("ward-proc-" + name + "-" + std::to_string(::getpid()) + "-" + std::to_string(counter++));
        // A killed run whose pid is reused may have left this folder behind.
        std::filesystem::remove_all(path);
        std::filesystem::create_directories(path);
    }
    ~TempDir() { std::filesystem::remove_all(path); }
};

inline std::string read_text(std::filesystem::path const& file)
{
    // A file that cannot be opened reads as empty text, not as an error.
    std::ifstream in { file, std::ios::binary };
    return std::string((std::istreambuf_iterator<char>(in)), std::istreambuf_iterator<char>());
}

inline void write_text(std::filesystem::path const& file, std::string const& text)
{
    std::ofstream out { file, std::ios::binary };
    out << text;
}

} // namespace ward::proc::testing
