#include <hostwarden/release_trust/origin_client.h>
#include <ward/rt/http/perform_async.h>

namespace hostwarden::release_trust {

namespace {

namespace http = ward::rt::http;

// What one exchange came to: the body of a 2xx answer, or the status of another answer (0: no usable answer).
struct Fetched {
    std::optional<std::string> body;
    std::uint16_t status { 0 };
};

http::Request document_request(OriginRoute const& route, std::string const& user_agent, std::string url)
{
    http::Request request;
    request.url = std::move(url);
    request.headers = { "User-Agent: " + user_agent };
    request.route.schemes = http::Schemes::Https;
    request.route.proxy = route.use_proxy ? http::Proxy::FromEnvironment : http::Proxy::Never;
    request.route.ca_file = route.ca_file;
    request.route.connect_to = route.connect_to;
    request.timeout = route.timeout;
    request.body_cap = origin_body_cap;
    request.read_body = http::ReadBody::OnlySuccess;
    request.oversize = http::Oversize::Refuse;
    return request;
}

boost::asio::awaitable<Fetched> fetch_document(http::Request request)
{
    auto outcome = co_await http::perform_async(std::move(request));
    if (!outcome)
        co_return Fetched {};
    auto& response = *outcome;
    if (response.status < 200 || response.status > 299)
        co_return Fetched { std::nullopt, response.status };
    // A cut body (declared or found over the cap) or a broken one is never handed on in part.
    if (response.body.truncated() || response.body_failure)
        co_return Fetched {};
    auto bytes = std::move(response.body).take_bytes();
    co_return Fetched { std::string(reinterpret_cast<char const*>(bytes.data()), bytes.size()), response.status };
}

} // namespace

boost::asio::awaitable<std::expected<std::string, OriginFetchFailure>> fetch_from_origin(std::string url)
{
    // NB: named, not a temporary: g++ 12 destroys an aggregate prvalue argument of a coroutine twice.
    auto request = document_request(origin_route(), origin_user_agent(), std::move(url));
    auto fetched = co_await fetch_document(std::move(request));
    if (fetched.body)
        co_return std::move(*fetched.body);
    if (fetched.status == 404 || fetched.status == 410)
        co_return std::unexpected(OriginFetchFailure::NotPublished);
    co_return std::unexpected(OriginFetchFailure::Unreachable);
}

CatalogClient build_catalog_client() { return CatalogClient { origin_route(), origin_user_agent() }; }

boost::asio::awaitable<std::expected<std::string, CatalogFetchFailure>> fetch_catalog_document(CatalogClient client, std::string url)
{
    auto request = document_request(client.route, client.user_agent, std::move(url));
    auto fetched = co_await fetch_document(std::move(request));
    if (fetched.body)
        co_return std::move(*fetched.body);
    co_return std::unexpected(fetched.status == 404 ? CatalogFetchFailure::NotFound : CatalogFetchFailure::Failed);
}

} // namespace hostwarden::release_trust
