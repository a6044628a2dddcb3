#pragma once

// The fetchers of the update origin's documents: a new HTTP exchange per fetch, https only, redirects never
// followed, the route and budget of `origin_route()`, and at most 65536 body bytes (a declared larger length is
// refused at the head, before any body byte). Nothing is retried.

#include <boost/asio/awaitable.hpp>
#include <expected>
#include <hostwarden/release_trust/update_origin.h>
#include <string>

namespace hostwarden::release_trust {

/// NotPublished: the host answered 404 or 410. Unreachable: everything else (no connection, time-out, another
/// status, a redirect, an oversized or broken body).
enum class OriginFetchFailure { NotPublished, Unreachable };

/// The body bytes of one document of the origin.
boost::asio::awaitable<std::expected<std::string, OriginFetchFailure>> fetch_from_origin(std::string url);

/// NotFound: 404. Failed: everything else, 410 included.
enum class CatalogFetchFailure { NotFound, Failed };

/// The catalog fetch's client: one per catalog check, used for the catalog and its signature.
struct CatalogClient {
    OriginRoute route;
    std::string user_agent;
};

CatalogClient build_catalog_client();

boost::asio::awaitable<std::expected<std::string, CatalogFetchFailure>> fetch_catalog_document(CatalogClient client, std::string url);

} // namespace hostwarden::release_trust
