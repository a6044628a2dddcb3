#pragma once

// Compares a writer's output with its golden fixture under app/tests/wire/fixtures/, byte for byte. With
// HOSTWARDEN_UPDATE_FIXTURES=1 in the environment the fixture is rewritten instead (then review the diff).

#include <cstdlib>
#include <filesystem>
#include <fstream>
#include <gtest/gtest.h>
#include <sstream>
#include <string>

namespace hostwarden::wire::testing {

inline std::filesystem::path fixture_path(std::string const& name)
{
    return std::filesystem::path { HOSTWARDEN_SOURCE_DIR } / "app/tests/wire/fixtures" / name;
}

inline std::string read_fixture(std::string const& name)
{
    std::ifstream in { fixture_path(name), std::ios::binary };
    std::ostringstream text;
    text << in.rdbuf();
    return text.str();
}

inline void expect_golden(std::string const& name, std::string const& written)
{
    if (char const* update = std::getenv("HOSTWARDEN_UPDATE_FIXTURES"); update && std::string { update } == "1") {
        std::ofstream out { fixture_path(name), std::ios::binary | std::ios::trunc };
        out << written;
        return;
    }
    EXPECT_EQ(written, read_fixture(name)) << "fixture " << name;
}

} // namespace hostwarden::wire::testing
