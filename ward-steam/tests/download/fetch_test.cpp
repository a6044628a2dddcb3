/*
 * Tests the download step against a scripted HTTP server on the local machine: which addresses are
 * allowed, how the size cap is applied, and how failures are reported. A helper fetches with a cap
 * of 1000 bytes, which the server's replies meet exactly or exceed by one. The free-space check is
 * tested with replaceable probes, so its limits do not depend on the real disk. Errors are
 * compared by their wording, sometimes with the kind's prefix and sometimes without.
 */
#include <ward/testing/raw_http_server.h>

#include <gtest/gtest.h>
#include <ward/rt/log.h>
#include <ward/steam/download/fetch.h>
#include <ward/steam/download/free_space.h>
#include <ward/testing/eventually.h>

using namespace ward::steam;
using ward::testing::BodyLength;
using ward::testing::http_ok;
using ward::testing::RawHttpServer;
using ward::testing::RecordedRequest;
using ward::testing::Reply;

namespace {

std::atomic<bool> const never_cancelled { false };

// The flag passed here is never set, so a fetch ends by success, refusal or timeout and not by
// cancelling.
SteamOr<std::vector<std::byte>> fetch(std::string const& url, std::uint64_t cap = 1000)
{
    SteamCmdDownloadSpec spec;
    spec.url = url;
    spec.max_download_bytes = cap;
    spec.timeout = ward::testing::eventually_budget; // Only a transfer that stalls waits this out.
    return fetch_steamcmd_archive(spec, never_cancelled);
}

} // namespace

TEST(DownloadAddress, https_anywhere_plain_http_only_to_this_machine)
{
    // HTTPS is accepted for a public host. Plain HTTP passes only for loopback hosts: any address
    // starting with 127, the IPv6 loopback, and localhost in any letter case.
    for (std::string url : { "https://steamcdn-a.akamaihd.net/client/installer/steamcmd_linux.tar.gz",
             "http://127.0.0.1:8080/x", "http://127.9.9.9/x", "http://[::1]:99/x", "http://LOCALHOST/x" })
        EXPECT_TRUE(check_download_address(url).has_value()) << url;
    // These are near misses: a LAN address, the neighbours of both loopback ranges, another
    // scheme, and a host that merely begins with "localhost".
    for (std::string url : { "http://192.168.1.10/steamcmd.tar.gz", "http://128.0.0.1/x", "http://[::2]/x", "file:///etc/passwd",
             "http://localhost.example.com/x" }) {
        auto refused = check_download_address(url);
        ASSERT_FALSE(refused.has_value()) << url;
        EXPECT_TRUE(refused.error().message.starts_with("Hostwarden refused to download SteamCMD from ")) << url;
    }
    // The missing bracket makes the URL unparsable, which has to give a different message from a
    // refused address.
    auto unusable = check_download_address("http://[::1");
    ASSERT_FALSE(unusable.has_value());
    EXPECT_TRUE(unusable.error().message.starts_with("the steamcmd download address http://[::1 is not a usable URL: "));
}

TEST(DownloadArchive, fetches_the_body_up_to_the_cap)
{
    // The body sizes sit on both sides of the cap. Two replies leave the length undeclared, so the
    // cap can only be enforced on the bytes that arrive; the one with Content-Length: 1001 can be
    // refused from its header. Any path not named here answers with a redirect.
    RawHttpServer server { [](RecordedRequest const& request, int) -> Reply {
        auto path = request.target();
        if (path == "/exact")
            return http_ok(std::string(1000, 'a'), BodyLength::Undeclared);
        if (path == "/over")
            return http_ok(std::string(1001, 'a'), BodyLength::Undeclared);
        if (path == "/declared")
            return { std::string("HTTP/1.1 200 OK\r\nContent-Length: 1001\r\n\r\n") + std::string(1001, 'a') };
        if (path == "/missing")
            return { "HTTP/1.1 404 Not Found\r\nContent-Length: 0\r\n\r\n" };
        return { "HTTP/1.1 302 Found\r\nLocation: /exact\r\nContent-Length: 0\r\n\r\n" };
    } };
    auto exact = fetch(server.url("/exact"));
    ASSERT_TRUE(exact.has_value()) << exact.error().text();
    // 1000 bytes against a cap of 1000 is accepted, so the limit is inclusive.
    EXPECT_EQ(exact->size(), 1000u);

    auto over = fetch(server.url("/over"));
    ASSERT_FALSE(over.has_value());
    // text() puts the error kind in front of the message, here "download error: ", while the
    // checks on message below compare without it.
    EXPECT_EQ(over.error().text(), "download error: steamcmd download body was over the 1000-byte cap");

    auto declared = fetch(server.url("/declared"));
    ASSERT_FALSE(declared.has_value());
    // The wording differs from the undeclared case, which shows that the declared length was what
    // caused the refusal.
    EXPECT_EQ(declared.error().message, "steamcmd download declared 1001 bytes, over the 1000-byte cap");

    auto missing = fetch(server.url("/missing"));
    ASSERT_FALSE(missing.has_value());
    EXPECT_EQ(missing.error().message, "steamcmd download returned an error status: HTTP status 404");

    // The redirect points to /exact, which would succeed if it were followed. Counting the
    // requests shows that only the first address was contacted.
    auto before = server.requests().size();
    auto redirect = fetch(server.url("/moved"));
    ASSERT_FALSE(redirect.has_value());
    EXPECT_EQ(redirect.error().message, "the steamcmd download at " + server.url("/moved") + " answered 302 and pointed somewhere else. "
        "Hostwarden does not follow redirects for the program it is about to run, so the download was refused rather than "
        "fetched from the address it was sent to.");
    EXPECT_EQ(server.requests().size(), before + 1) << "the redirect target is never contacted";
}

TEST(DownloadArchive, a_refused_connection_is_a_fetch_failure)
{
    int port = 0;
    {
        // The server lives just long enough to obtain a port number. Once the block ends nothing
        // listens there, so the connection is refused.
        RawHttpServer server { [](RecordedRequest const&, int) { return Reply {}; } };
        port = server.port();
    }
    auto refused = fetch("http://127.0.0.1:" + std::to_string(port) + "/x");
    ASSERT_FALSE(refused.has_value());
    EXPECT_TRUE(refused.error().message.starts_with("failed to fetch steamcmd from http://127.0.0.1:")) << refused.error().message;
}

TEST(FreeSpace, headroom_is_compared_on_the_nearest_existing_folder)
{
    std::filesystem::path seen;
    // The probe reports a fixed amount and records the folder it was asked about. The amount is
    // captured by value because the parameter is gone by the time the probe runs.
    auto probe_with = [&](std::uint64_t available) {
        return FreeSpaceProbe { [&seen, available](std::filesystem::path const& p) -> SteamOr<std::uint64_t> {
            seen = p;
            return available;
        } };
    };
    auto const path = std::filesystem::temp_directory_path() / "ward-steam-missing" / "deeper";
    // Neither of the last two folders exists, so the probe must be asked about the temporary
    // folder above them. Free space equal to the requirement is enough; one byte less, 2147483647,
    // is refused.
    EXPECT_TRUE(ensure_free_space(path, 2147483648, "extracting the SteamCMD archive", probe_with(2147483648)).has_value());
    EXPECT_EQ(seen, std::filesystem::temp_directory_path());
    auto short_of = ensure_free_space(path, 2147483648, "extracting the SteamCMD archive", probe_with(2147483647));
    ASSERT_FALSE(short_of.has_value());
    // The message names the requested path, not the existing parent that was measured.
    EXPECT_EQ(short_of.error().text(), "download error: not enough free disk space on the volume holding " + path.string()
        + " for extracting the SteamCMD archive: 2147483647 bytes are available, but 2147483648 bytes of headroom are "
          "required. Free space and try again; nothing was changed");

    // The capture has to exist before the call, so that it sees the log line written during it.
    ward::rt::log::Capture capture;
    FreeSpaceProbe failing = [](auto const&) -> SteamOr<std::uint64_t> { return steam_fail(SteamError::io_errno(EIO)); };
    // A probe that fails does not block the operation: the check succeeds and only logs that it
    // could not measure.
    EXPECT_TRUE(ensure_free_space(path, 1, "extracting the SteamCMD archive", failing).has_value());
    EXPECT_TRUE(capture.mentions("could not measure free space before extracting the SteamCMD archive; the write itself remains the final authority"));
    // This asks the real system. A failed measurement is turned into 0, so it fails the check as
    // well.
    EXPECT_GT(system_free_space(std::filesystem::temp_directory_path()).value_or(0), 0u);
}
