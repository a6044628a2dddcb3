#include <fstream>
#include <gtest/gtest.h>
#include <hostwarden/version.h>
#include <nlohmann/json.hpp>
#include <string>

namespace {

nlohmann::json read_json(std::string const& path)
{
    std::ifstream file { path };
    EXPECT_TRUE(file) << "cannot open " << path;
    return nlohmann::json::parse(file, nullptr, false);
}

} // namespace

// The project version in CMake is the one source; the front end's package files must carry the same text, or the
// page and the program would name different versions.
TEST(Version, frontend_package_files_carry_the_project_version)
{
    std::string const frontend = HOSTWARDEN_SOURCE_DIR "/frontend/";
    auto const package = read_json(frontend + "package.json");
    ASSERT_TRUE(package.is_object());
    EXPECT_EQ(package.value("version", ""), hostwarden::version_text) << "frontend/package.json";

    auto const lock = read_json(frontend + "package-lock.json");
    ASSERT_TRUE(lock.is_object());
    EXPECT_EQ(lock.value("version", ""), hostwarden::version_text) << "frontend/package-lock.json";
    auto const root = lock.value("/packages/"_json_pointer, nlohmann::json::object());
    EXPECT_EQ(root.value("version", ""), hostwarden::version_text) << "frontend/package-lock.json, packages[\"\"]";
}
