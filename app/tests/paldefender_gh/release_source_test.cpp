/*
 * Follows a PalDefender release from GitHub's answer to an installed plug-in: choosing the asset,
 * checking its address and size, downloading it through redirects under caps and a deadline, and
 * matching its digest before unpacking. The selection and parsing tests call the functions
 * directly on hand-made assets and JSON. Tests that need a transfer set the route of a loopback
 * FakeGithub first, then run the coroutine to its end, because the fake answers from whatever
 * handler is in place when a request arrives. Download pairs such a fake with a temporary incoming
 * directory, so a test can also check what a failure leaves on disk.
 */
#include <hostwarden/paldefender_gh/release_source.h>

#include <gtest/gtest.h>
#include <ward/core/paldefender/plugin_layout.h>
#include <ward/testing/run.h>
#include <ward/testing/temp_dir.h>
#include "paldefender_gh/fake_github.h"

namespace hostwarden::paldefender_gh::release_source_tests {
namespace {

using testing::FakeGithub;
using testing::release_json;
using types::GhAsset;
using ward::testing::http_reply;
using ward::testing::Reply;

// Address and size are the same for every asset, so the cases differ by name and count alone.
GhAsset asset(std::string name) { return GhAsset { std::move(name), "https://web.gh.test/x", 1 }; }

TEST(PaldefenderRelease, the_windows_archive_is_picked_by_name_then_by_being_the_only_zip)
{
    struct Case {
        std::vector<GhAsset> assets;
        std::string picked; // empty: refused with `refusal`
        std::string refusal;
    };
    // The exact name PalDefender_Windows.zip wins even beside other archives. Without it a single
    // zip is taken, and its extension may be in capitals. The third case shows that the name
    // itself is matched with its case: palDefender_windows.zip does not count, which leaves two
    // candidates and a refusal. A bare ".zip" has no stem and is not counted as an archive, yet it
    // is still listed among the assets.
    std::vector<Case> const cases {
        { { asset("PalDefender_Linux.zip"), asset("PalDefender_Windows.zip") }, "PalDefender_Windows.zip", "" },
        { { asset("notes.txt"), asset("PalDefender.ZIP") }, "PalDefender.ZIP", "" },
        { { asset("palDefender_windows.zip"), asset("other.zip") }, "",
          "PalDefender release v1 publishes 2 archives (palDefender_windows.zip, other.zip) and none is named PalDefender_Windows.zip; refusing to guess "
          "which one belongs on a Windows server" },
        { { asset(".zip"), asset("readme") }, "", "PalDefender release v1 publishes no .zip at all (assets: .zip, readme); there is nothing install_from_zip can take" },
        { {}, "", "PalDefender release v1 publishes no .zip at all (assets: none); there is nothing install_from_zip can take" },
    };
    for (auto const& c : cases) {
        auto picked = pick_windows_release("v1", c.assets);
        if (c.picked.empty()) {
            ASSERT_FALSE(picked);
            EXPECT_EQ(picked.error(), c.refusal);
        } else {
            ASSERT_TRUE(picked) << picked.error();
            EXPECT_EQ(picked->name, c.picked);
        }
    }
}

TEST(PaldefenderRelease, the_build_pins_one_release_by_exact_tag_and_asset)
{
    auto const source = application_release_source();
    ASSERT_TRUE(pinned_sha256(source, "v1.8.3", "PalDefender.zip"));
    EXPECT_EQ(pinned_sha256(source, "v1.8.3", "PalDefender.zip")->sha256, std::string(64, '0'));
    // A pin answers for tag and asset name together, both compared exactly: another asset of the
    // pinned tag finds nothing, and neither does the same tag written with a capital V.
    EXPECT_FALSE(pinned_sha256(source, "v1.8.3", "PalDefender_Windows.zip"));
    EXPECT_FALSE(pinned_sha256(source, "V1.8.3", "PalDefender.zip"));
}

TEST(PaldefenderRelease, the_download_address_must_be_githubs_own)
{
    FakeGithub github;
    // Only the host names in this source matter here; the JSON is handed to the parser directly
    // and not fetched from the fake.
    auto const source = github.source();
    auto const good = "/Brennisk/PalDefender/releases/download/v2/PalDefender.zip";
    struct Case {
        std::string url;
        std::string refusal; // empty: accepted
    };
    // Each refused address departs from the good one in a single part: port, scheme, userinfo,
    // host or repository owner. An explicit :443 equals the https default, so it passes, and the
    // parsed address keeps it as written.
    std::vector<Case> const cases {
        { std::string("https://web.gh.test:443") + good, "" },
        { std::string("https://web.gh.test:8443") + good, "PalDefender release asset URL is not on port 443: https://web.gh.test:8443" + std::string(good) },
        { std::string("http://web.gh.test") + good, "PalDefender release asset URL is not HTTPS: http://web.gh.test" + std::string(good) },
        { std::string("https://user@web.gh.test") + good,
          "PalDefender release asset URL carries userinfo, which GitHub never emits: https://user@web.gh.test" + std::string(good) },
        { std::string("https://elsewhere.test") + good, "PalDefender release asset URL is not hosted on web.gh.test: https://elsewhere.test" + std::string(good) },
        { "https://web.gh.test/someone/PalDefender/releases/download/v2/PalDefender.zip",
          "PalDefender release asset URL is not under /Brennisk/PalDefender/releases/download/: "
          "https://web.gh.test/someone/PalDefender/releases/download/v2/PalDefender.zip" },
    };
    for (auto const& c : cases) {
        auto body = R"({"tag_name":"v2","assets":[{"name":"PalDefender.zip","size":5,"browser_download_url":")" + c.url + "\"}]}";
        auto parsed = parse_latest_release(source, body);
        if (c.refusal.empty()) {
            ASSERT_TRUE(parsed) << parsed.error();
            EXPECT_EQ(parsed->url, c.url);
        } else {
            ASSERT_FALSE(parsed) << c.url;
            EXPECT_EQ(parsed.error(), c.refusal);
        }
    }
    // The size announced in the JSON is already checked while parsing: 104857600 bytes pass and
    // 104857601 are refused, before a transfer has begun.
    EXPECT_TRUE(parse_latest_release(source, release_json("v2", "PalDefender.zip", archive_cap)));
    auto over = parse_latest_release(source, release_json("v2", "PalDefender.zip", archive_cap + 1));
    ASSERT_FALSE(over);
    EXPECT_EQ(over.error(), "PalDefender.zip is 104857601 bytes, over the 104857600-byte cap; refusing to download it");
}

TEST(PaldefenderRelease, api_answers_are_capped_and_a_failed_status_names_its_phrase)
{
    FakeGithub github;
    struct Case {
        Reply reply;
        std::string failure; // empty: accepted
    };
    // Exactly 4194304 bytes are accepted. One byte more is refused with a declared length and also
    // without one, where only counting the bytes as they arrive can reveal the excess.
    std::vector<Case> const cases {
        { ward::testing::http_ok(std::string(api_body_cap, ' ')), "" },
        { ward::testing::http_ok(std::string(api_body_cap + 1, ' ')), "GitHub response exceeded 4194304 bytes" },
        { ward::testing::http_ok(std::string(api_body_cap + 1, ' '), ward::testing::BodyLength::Undeclared), "GitHub response exceeded 4194304 bytes" },
        { http_reply(404, "Nope", ""), "GitHub returned HTTP 404" },
    };
    // One fake serves all the cases and its route is replaced on each pass. The handler refers to
    // c, which lives long enough because run returns the fetch's result within the same pass.
    for (auto const& c : cases) {
        *github.route = [&](std::string const&, std::string const&) { return c.reply; };
        auto text = ward::testing::run(fetch_release_text(github.source(), api_url(github.source(), releases_path)));
        if (c.failure.empty())
            EXPECT_TRUE(text) << text.error();
        else
            EXPECT_EQ(text ? std::string() : text.error(), c.failure);
    }
}

// Downloads `start` (a path on the web host) through the fake, with `hops` answering redirects by path.
struct Download {
    FakeGithub github;
    ward::testing::TempDir data { "paldefender-download" };
    // Must stay below data: members are initialised in the order of their declaration, and this
    // one reads data.path.
    std::filesystem::path incoming = paldefender_incoming_dir(data.path);

    std::expected<DownloadFile, std::string> run(std::string const& url, ReleaseSource source)
    {
        // The announced size is a fixed 1, while the fake sends bodies of other lengths, such as
        // the 7 bytes of "archive". The tests that accept those bodies rely on the download not
        // comparing the two.
        return ward::testing::run(download_release_asset(std::move(source), ReleaseDownload { "v2", "PalDefender.zip", url, 1 }, incoming));
    }
    // A download may fail before the directory is created, so a missing one counts as empty. The
    // existence check has to come first, because is_empty throws on a path that does not exist.
    bool incoming_empty() const { return !std::filesystem::exists(incoming) || std::filesystem::is_empty(incoming); }
};

// Takes a full address or a bare path; a bare path is resolved against the host that sent the
// redirect.
Reply redirect_to(std::string const& location) { return http_reply(302, "Found", "", "Location: " + location + "\r\n"); }

TEST(PaldefenderDownload, redirects_are_followed_only_over_https_to_githubs_hosts_and_at_most_four_times)
{
    struct Case {
        char const* what;
        std::function<Reply(std::string const& host, std::string const& path)> answer;
        // A redirect that is not followed becomes the final answer, which is why every refusal
        // here reads as the 302 itself.
        std::string failure; // empty: the archive arrives
    };
    auto const archive = ward::testing::http_ok("archive");
    std::vector<Case> const cases {
        { "to the asset hosts", [&](auto const& host, auto const& path) {
             // This chain takes three hops: web sends to /o on objects, objects answers with the
             // bare path /relative and so is asked again, and then it sends to assets, which
             // serves the archive.
             if (host == "web.gh.test")
                 return redirect_to("https://objects.gh.test/o");
             if (host == "objects.gh.test")
                 return path == "/o" ? redirect_to("/relative") : redirect_to("https://assets.gh.test/a");
             return archive;
         }, "" },
        { "an http hop", [&](auto const&, auto const&) { return redirect_to("http://objects.gh.test/o"); }, "asset download failed: HTTP 302 Found" },
        { "a foreign host", [&](auto const&, auto const&) { return redirect_to("https://elsewhere.test/o"); }, "asset download failed: HTTP 302 Found" },
        { "four hops", [&](auto const&, auto const& path) {
             // The last digit of the path counts the redirects taken so far. The run starts at
             // /hop0, and /hop4 serves the archive after exactly four.
             int hop = path.back() - '0';
             return hop < 4 ? redirect_to("/hop" + std::to_string(hop + 1)) : archive;
         }, "" },
        { "five hops", [&](auto const&, auto const& path) {
             int hop = path.back() - '0';
             // Here /hop4 redirects as well, so the archive would need a fifth hop, one more than
             // is allowed.
             return hop < 5 ? redirect_to("/hop" + std::to_string(hop + 1)) : archive;
         }, "asset download failed: HTTP 302 Found" },
    };
    for (auto const& c : cases) {
        SCOPED_TRACE(c.what);
        Download download;
        *download.github.route = c.answer;
        auto file = download.run("https://web.gh.test/hop0", download.github.source());
        if (c.failure.empty()) {
            ASSERT_TRUE(file) << file.error();
            EXPECT_EQ(ward::testing::read_text(file->path()), "archive");
        } else {
            ASSERT_FALSE(file);
            EXPECT_EQ(file.error(), c.failure);
        }
    }
}

TEST(PaldefenderDownload, caps_refuse_the_byte_past_them_and_leave_nothing_in_incoming)
{
    struct Case {
        Reply reply;
        std::uint64_t streamed_cap;
        bool accepted;
    };
    // The streamed cap is lowered to 16 so that tiny bodies can test it: 16 bytes pass and 17
    // fail, with or without a declared length. The last reply is only a head that declares
    // 104857601 bytes with no body behind it, so its refusal has to come from the declared length.
    std::vector<Case> const cases {
        { ward::testing::http_ok(std::string(16, 'a'), ward::testing::BodyLength::Undeclared), 16, true },
        { ward::testing::http_ok(std::string(17, 'a'), ward::testing::BodyLength::Undeclared), 16, false },
        { ward::testing::http_ok(std::string(17, 'a')), 16, false },
        { Reply { "HTTP/1.1 200 OK\r\nContent-Length: 104857601\r\nConnection: close\r\n\r\n", false, 0 }, archive_cap, false },
    };
    for (auto const& c : cases) {
        Download download;
        *download.github.route = [&](auto const&, auto const&) { return c.reply; };
        auto source = download.github.source();
        source.streamed_cap = c.streamed_cap;
        auto file = download.run("https://web.gh.test/a", source);
        if (c.accepted) {
            ASSERT_TRUE(file) << file.error();
            EXPECT_EQ(std::filesystem::file_size(file->path()), 16u);
        } else {
            ASSERT_FALSE(file);
            // The text speaks of 100 MB even where the cap was lowered to 16; it does not follow
            // the source's value.
            EXPECT_EQ(file.error(), "downloaded asset exceeds the 100 MB size cap");
        }
        // Overwriting the result destroys an accepted DownloadFile, and its file must vanish with
        // it. After that, incoming has to be empty in the accepted case as well as in the refused
        // ones.
        file = std::unexpected(std::string());
        EXPECT_TRUE(download.incoming_empty());
    }
}

TEST(PaldefenderDownload, a_body_that_outlasts_the_deadline_fails_and_leaves_nothing)
{
    Download download;
    *download.github.route = [](auto const&, auto const&) { return Reply { .bytes = "", .hang = true }; };
    auto source = download.github.source();
    // The reply has no bytes at all, not even a head, and keeps hanging, so the timeout is what
    // must end the exchange. A short one replaces the budget that the fake's source sets.
    source.timeout = std::chrono::milliseconds(300);
    auto file = download.run("https://web.gh.test/a", source);
    ASSERT_FALSE(file);
    EXPECT_TRUE(file.error().starts_with("asset download failed: ")) << file.error();
    EXPECT_TRUE(download.incoming_empty());
}

TEST(PaldefenderVerify, one_changed_byte_fails_the_digest_and_installs_nothing)
{
    Download download;
    auto const archive = testing::zip_bytes({ { "d3d9.dll", "d" }, { "PalDefender.dll", "p" } }, download.data / "scratch.zip");
    auto changed = archive;
    // Flipping one bit in the middle keeps the length the same, so a size check could not tell the
    // two copies apart and the digest has to.
    changed[changed.size() / 2] ^= 0x01;
    // The pin holds the digest of the unchanged archive and stays the same for both passes.
    auto const pins = std::vector<PinnedArchive> { { "v2", "PalDefender.zip", testing::sha256_hex(archive) } };
    for (auto const& served : { archive, changed }) {
        *download.github.route = [&](auto const&, auto const&) { return ward::testing::http_ok(served); };
        auto source = download.github.source(pins);
        auto file = download.run("https://web.gh.test/a", source);
        // Both copies must arrive: the download does not look at the pin, and the digest is
        // compared only in the verify step below.
        ASSERT_TRUE(file) << file.error();
        // Each copy gets a directory of its own, which does not exist yet. A refusal that came
        // after the first write would therefore show as a directory left behind.
        auto server = download.data / (served == archive ? "good" : "changed");
        auto report = verify_and_install_download(source, *file, "v2", "PalDefender.zip", server);
        if (served == archive) {
            ASSERT_TRUE(report) << report.error();
            EXPECT_EQ(ward::testing::read_text(ward::core::paldefender::win64_dir(server) / "PalDefender.dll"), "p");
        } else {
            ASSERT_FALSE(report);
            EXPECT_EQ(report.error(), "PalDefender release v2 failed its Hostwarden SHA-256 check; refusing to install untrusted native code");
            EXPECT_FALSE(std::filesystem::exists(server));
        }
    }
}

} // namespace
} // namespace hostwarden::paldefender_gh::release_source_tests
