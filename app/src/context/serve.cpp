#include <fmt/format.h>
#include <hostwarden/context/serve.h>
#include <sodium.h>

namespace hostwarden::context {

namespace {

bool ends_with_html(std::string_view path) { return path.ends_with(".html") || path.ends_with(".htm"); }

std::string fresh_nonce()
{
    unsigned char bytes[16];
    randombytes_buf(bytes, sizeof bytes);
    char text[sodium_base64_ENCODED_LEN(sizeof bytes, sodium_base64_VARIANT_ORIGINAL)];
    sodium_bin2base64(text, sizeof text, bytes, sizeof bytes, sodium_base64_VARIANT_ORIGINAL);
    return text;
}

} // namespace

std::optional<std::string> resolve_asset_path(AssetTable const& table, std::string_view request_path)
{
    std::string_view path = request_path;
    if (path.ends_with('/'))
        path.remove_suffix(1);
    std::string key;
    if (path.empty())
        key = "index.html";
    else
        key = std::string { path.starts_with('/') ? path.substr(1) : path };

    std::string const candidates[] = { key, key + ".html", key + "/index.html", "index.html" };
    for (auto const& candidate : candidates) {
        auto absolute = "/" + candidate;
        if (table.find(absolute))
            return absolute;
    }
    return std::nullopt;
}

std::string_view content_type_for(std::string_view asset_path)
{
    struct Type {
        std::string_view suffix, type;
    };
    static constexpr Type types[] = {
        { ".html", "text/html" },
        { ".js", "text/javascript" },
        { ".mjs", "text/javascript" },
        { ".css", "text/css" },
        { ".png", "image/png" },
        { ".svg", "image/svg+xml" },
        { ".ico", "image/x-icon" },
        { ".woff2", "font/woff2" },
        { ".woff", "font/woff" },
        { ".json", "application/json" },
        { ".txt", "text/plain" },
    };
    for (auto const& [suffix, type] : types)
        if (asset_path.ends_with(suffix))
            return type;
    return "application/octet-stream";
}

std::string extend_directive(std::string_view policy, std::string_view directive, std::vector<std::string> const& sources)
{
    if (sources.empty())
        return std::string { policy };
    std::string extra;
    for (auto const& source : sources)
        extra += " " + source;

    std::string result;
    bool found = false;
    std::size_t start = 0;
    while (start <= policy.size()) {
        auto end = policy.find(';', start);
        if (end == std::string_view::npos)
            end = policy.size();
        std::string_view part = policy.substr(start, end - start);
        auto trimmed = part;
        while (trimmed.starts_with(' '))
            trimmed.remove_prefix(1);
        if (!result.empty())
            result += ";";
        result += std::string { part };
        if (trimmed == directive || trimmed.starts_with(std::string { directive } + " ")) {
            result += extra;
            found = true;
        }
        start = end + 1;
    }
    if (!found)
        result += fmt::format("; {}{}", directive, extra);
    return result;
}

ward::rt::ErrorOr<ServedAsset> serve_path(AssetTable const& table, std::string_view request_path, std::string_view release_policy,
                                          PolicyExtras const& extras)
{
    auto path = resolve_asset_path(table, request_path);
    if (!path)
        return std::unexpected(ward::rt::Error::with_message("The embedded front end has no index.html."));
    auto const* asset = table.find(*path);
    ServedAsset served;
    served.asset_path = *path;
    served.body = TRY(decompress(asset->stored));
    served.content_type = std::string { content_type_for(*path) };
    if (!ends_with_html(*path))
        return served;

    std::vector<std::string> script_sources;
    for (auto source : table.hash_sources(*path))
        script_sources.emplace_back(source);
    // Each placeholder gets its own nonce. NB: styles get none: a nonce in style-src would switch off
    // 'unsafe-inline', and the boot splash is styled by inline style attributes.
    for (auto at = served.body.find(script_nonce_placeholder); at != std::string::npos;
         at = served.body.find(script_nonce_placeholder, at)) {
        auto nonce = fresh_nonce();
        served.body.replace(at, script_nonce_placeholder.size(), nonce);
        script_sources.push_back(fmt::format("'nonce-{}'", nonce));
        at += nonce.size();
    }
    auto policy = extend_directive(release_policy, "script-src", script_sources);
    if (!extras.connect_source.empty())
        policy = extend_directive(policy, "connect-src", { extras.connect_source });
    served.policy = std::move(policy);
    return served;
}

} // namespace hostwarden::context
