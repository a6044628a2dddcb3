#include <gtest/gtest.h>
#include <ward/core/backup/archive_format.h>

using namespace ward::core;
using namespace ward::core::backup;

TEST(Manifest, written_form_is_fixed)
{
    BackupManifest manifest;
    manifest.slug = "alpha";
    manifest.instance_id = InstanceId::parse("01890a5d-ac96-774b-bcce-b302099a8057");
    manifest.world_guid = "0123456789abcdef0123456789abcdef";
    manifest.created_utc_ms = 1741320306123;
    manifest.files = { { "config/LinuxServer/PalWorldSettings.ini", 12, std::string(64, 'a') } };
    manifest.extra["zeta"] = nlohmann::json::parse(R"({"b":1,"a":[true]})");
    manifest.extra["alpha"] = 5;
    EXPECT_EQ(write_manifest_json(manifest).value(), R"({
  "schema_version": 1,
  "slug": "alpha",
  "instance_id": "01890a5d-ac96-774b-bcce-b302099a8057",
  "world_guid": "0123456789abcdef0123456789abcdef",
  "buildid": null,
  "created_utc_ms": 1741320306123,
  "files": [
    {
      "path": "config/LinuxServer/PalWorldSettings.ini",
      "size": 12,
      "sha256": "aaaaaaaaaaaaaaaaaaaaaaaaaaaaaaaaaaaaaaaaaaaaaaaaaaaaaaaaaaaaaaaa"
    }
  ],
  "alpha": 5,
  "zeta": {
    "a": [
      true
    ],
    "b": 1
  }
})");
    manifest.files.clear();
    manifest.extra.clear();
    manifest.instance_id.reset();
    EXPECT_NE(write_manifest_json(manifest).value().find("\"instance_id\": null"), std::string::npos);
    EXPECT_NE(write_manifest_json(manifest).value().find("\"files\": []"), std::string::npos);
}

TEST(Manifest, reads_defaults_extras_and_the_array_form)
{
    auto manifest = parse_manifest_json(R"( {"slug":"a","world_guid":"w","created_utc_ms":5,"instance_id":null,
        "files":[{"path":"world/x","size":3,"sha256":"h","other":1},["world/y",4,"g"]],"later":1,"later":2} )");
    ASSERT_TRUE(manifest) << manifest.error();
    EXPECT_EQ(manifest->schema_version, 1u);
    EXPECT_EQ(manifest->instance_id, std::nullopt);
    EXPECT_EQ(manifest->buildid, std::nullopt);
    ASSERT_EQ(manifest->files.size(), 2u);
    EXPECT_EQ(manifest->files[0], (BackupFile { "world/x", 3, "h" }));
    EXPECT_EQ(manifest->files[1], (BackupFile { "world/y", 4, "g" }));
    EXPECT_EQ(manifest->extra.at("later"), 2);
    auto rewritten = write_manifest_json(*manifest).value();
    EXPECT_EQ(rewritten.find("other"), std::string::npos) << "keys inside a files element are not kept";
    EXPECT_GT(rewritten.find("\"later\": 2"), rewritten.find("\"files\"")) << "extra keys follow files";

    auto upper = parse_manifest_json(R"({"slug":"a","world_guid":"w","created_utc_ms":5,"files":[],"instance_id":"01890A5D-AC96-774B-BCCE-B302099A8057","buildid":18})");
    ASSERT_TRUE(upper) << upper.error();
    EXPECT_EQ(upper->instance_id->text(), "01890a5d-ac96-774b-bcce-b302099a8057");
    EXPECT_EQ(upper->buildid, 18u);
}

TEST(Manifest, refuses_what_the_strict_rules_refuse)
{
    struct Case {
        std::string_view text;
        std::string_view mentions;
    };
    Case const cases[] = {
        { R"({"world_guid":"w","created_utc_ms":5,"files":[]})", "missing field `slug`" },
        { R"({"slug":"a","slug":"b","world_guid":"w","created_utc_ms":5,"files":[]})", "duplicate field `slug`" },
        { R"({"slug":"a","world_guid":"w","created_utc_ms":5,"files":[{"path":"p","path":"q","size":1,"sha256":"h"}]})", "duplicate field `path`" },
        { R"({"slug":"a","world_guid":"w","files":[]})", "missing field `created_utc_ms`" },
        { R"({"slug":"a","world_guid":"w","created_utc_ms":-5,"files":[]})", "created_utc_ms" },
        { R"({"slug":"a","world_guid":"w","created_utc_ms":5.5,"files":[]})", "created_utc_ms" },
        { R"({"slug":"a","world_guid":"w","created_utc_ms":5,"files":[],"schema_version":4294967296})", "schema_version" },
        { R"({"slug":"a","world_guid":"w","created_utc_ms":5,"files":[],"instance_id":"nope"})", "instance_id" },
        { R"({"slug":"a","world_guid":"w","created_utc_ms":5,"files":[["p",1]]})", "files[0]" },
        { R"({"slug":"a","world_guid":"w","created_utc_ms":5,"files":[7]})", "files[0]" },
        { R"({"slug":"a","world_guid":"w","created_utc_ms":5,"files":[{"path":"p","size":1}]})", "missing field `sha256`" },
        { R"({"slug":"a","world_guid":"w","created_utc_ms":5,"files":[]} x)", "" },
        { R"([1])", "" },
    };
    for (auto const& c : cases) {
        auto manifest = parse_manifest_json(c.text);
        ASSERT_FALSE(manifest) << c.text;
        EXPECT_NE(manifest.error().find(c.mentions), std::string::npos) << manifest.error();
    }
}
