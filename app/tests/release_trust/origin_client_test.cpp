// The origin fetchers against the fake release host over TLS: the 65536-byte cap whether the length is
// announced or not, redirects that are failures, the two kinds of "missing", and the budget of a stalled body.

#include <gtest/gtest.h>
#include <hostwarden/release_trust/origin_client.h>
#include <ward/testing/run.h>
#include "support/release_host.h"

using namespace hostwarden::release_trust;
using namespace hostwarden::release_trust::testing;
using namespace std::chrono_literals;
using ward::testing::run;

namespace {

// Reports the size on success, so a body cut off at the cap could not pass for a whole one.
std::string origin_result(std::string const& path)
{
    auto fetched = run(fetch_from_origin(test_origin + path));
    if (fetched)
        return "bytes:" + std::to_string(fetched->size());
    return fetched.error() == OriginFetchFailure::NotPublished ? "NotPublished" : "Unreachable";
}

// The same shape for the catalog fetcher, whose failures are divided differently: NotFound against
// Failed. Keeping the two helpers apart lets each row state both answers for one path.
std::string catalog_result(std::string const& path)
{
    auto fetched = run(fetch_catalog_document(build_catalog_client(), test_origin + path));
    if (fetched)
        return "bytes:" + std::to_string(fetched->size());
    return fetched.error() == CatalogFetchFailure::NotFound ? "NotFound" : "Failed";
}

} // namespace

TEST(OriginClient, the_cap_redirects_and_missing_documents_decide_each_fetch)
{
    // Each option applies to the path after it. /declared-over announces 70000 bytes, /moved leads
    // to /full, and the two status routes answer 410 and 500.
    ReleaseHost host { { "--no-length", "/chunked-full", "--no-length", "/chunked-over", "--declare-length", "/declared-over=70000",
        "--redirect", "/moved=https://updates.test/full", "--status", "/gone=410", "--status", "/broken=500" } };
    // 65536 is the largest size accepted and 65537 the first refused, with and without an
    // announced length. /declared-over holds only 10 bytes, so what exceeds the cap there is the
    // announcement and not the content.
    for (auto [path, size] : { std::pair { "/full", 65536 }, { "/over", 65537 }, { "/chunked-full", 65536 }, { "/chunked-over", 65537 }, { "/declared-over", 10 } })
        host.put(path, std::string(static_cast<std::size_t>(size), 'x'));
    // The fetchers part ways only at /gone: a 410 is NotPublished for the origin fetcher but a
    // plain failure for the catalog fetcher. /missing is never put on the host, and both take it
    // as missing.
    struct Case {
        char const* path;
        char const* origin;
        char const* catalog;
    } cases[] = {
        { "/full", "bytes:65536", "bytes:65536" },
        { "/over", "Unreachable", "Failed" },
        { "/chunked-full", "bytes:65536", "bytes:65536" },
        { "/chunked-over", "Unreachable", "Failed" },
        { "/declared-over", "Unreachable", "Failed" },
        { "/moved", "Unreachable", "Failed" },
        { "/missing", "NotPublished", "NotFound" },
        { "/gone", "NotPublished", "Failed" },
        { "/broken", "Unreachable", "Failed" },
    };
    for (auto const& c : cases) {
        EXPECT_EQ(origin_result(c.path), c.origin) << c.path;
        EXPECT_EQ(catalog_result(c.path), c.catalog) << c.path;
    }
    auto requests = host.requests();
    // Both requests come from the /full row, one from each fetcher. Had either followed /moved,
    // the count would be higher.
    EXPECT_EQ(std::count(requests.begin(), requests.end(), "GET /full"), 2) << "the redirect target is never fetched";
}

TEST(OriginClient, plain_http_is_never_fetched)
{
    ReleaseHost host;
    // The document exists on the host, so the refusal comes from the scheme and not from a missing
    // file.
    host.put("/full", "x");
    EXPECT_EQ(run(fetch_from_origin("http://updates.test/full")).error(), OriginFetchFailure::Unreachable);
    EXPECT_TRUE(host.requests().empty());
}

TEST(OriginClient, a_stalled_body_fails_at_the_budget)
{
    // The 400 ms are the budget that the fetch below is expected to run out of.
    ReleaseHost host { { "--stall", "/stalled" }, 400ms };
    host.put("/stalled", "never sent");
    auto started = std::chrono::steady_clock::now();
    EXPECT_EQ(origin_result("/stalled"), "Unreachable");
    auto elapsed = std::chrono::steady_clock::now() - started;
    // The lower bound shows that the fetch did wait for the body; an immediate failure, such as a
    // refused connection, would also read as Unreachable.
    EXPECT_GE(elapsed, 400ms);
    // The stall lasts until the client goes: only a budget other than the route's (the default 20 s, or none) comes near this.
    EXPECT_LT(elapsed, OriginRoute {}.timeout / 2) << "ended by the route's own budget";
}
