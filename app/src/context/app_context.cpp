#include <charconv>
#include <fmt/format.h>
#include <curl/curl.h>
#include <hostwarden/context/app_context.h>
#include <memory>

namespace hostwarden::context {

namespace {

constexpr std::string_view release_policy_text
    = "default-src 'self'; script-src 'self'; style-src 'self' 'unsafe-inline'; img-src 'self' data: blob:; "
      "font-src 'self'; connect-src 'self' ipc: http://ipc.localhost; object-src 'none'; base-uri 'self'; "
      "frame-ancestors 'none'; form-action 'none'";

constexpr std::string_view development_policy_text
    = "default-src 'self'; script-src 'self' 'unsafe-inline'; style-src 'self' 'unsafe-inline'; "
      "img-src 'self' data: blob:; font-src 'self'; connect-src 'self' ipc: http://ipc.localhost ws://localhost:1420; "
      "object-src 'none'; base-uri 'self'; frame-ancestors 'none'; form-action 'none'";

constexpr std::string_view development_url_text = "http://127.0.0.1:1420/";

ward::rt::ErrorOr<std::uint64_t> parse_number(std::string_view part, std::string_view whole)
{
    std::uint64_t value {};
    auto [end, ec] = std::from_chars(part.data(), part.data() + part.size(), value);
    bool leading_zero = part.size() > 1 && part.front() == '0';
    if (part.empty() || ec != std::errc {} || end != part.data() + part.size() || leading_zero)
        return std::unexpected(ward::rt::Error::with_message(fmt::format("\"{}\" is not a semantic version.", whole)));
    return value;
}

ward::rt::ErrorOr<void> check_url(std::string_view text)
{
    std::unique_ptr<CURLU, decltype(&curl_url_cleanup)> url { curl_url(), &curl_url_cleanup };
    std::string copy { text };
    if (!url || curl_url_set(url.get(), CURLUPART_URL, copy.c_str(), 0) != CURLUE_OK)
        return std::unexpected(ward::rt::Error::with_message(fmt::format("\"{}\" is not a valid URL.", text)));
    return {};
}

} // namespace

ward::rt::ErrorOr<SemVer> SemVer::parse(std::string_view text)
{
    SemVer version;
    std::string_view rest = text;
    if (auto plus = rest.find('+'); plus != std::string_view::npos) {
        version.build = std::string { rest.substr(plus + 1) };
        rest = rest.substr(0, plus);
    }
    if (auto dash = rest.find('-'); dash != std::string_view::npos) {
        version.pre_release = std::string { rest.substr(dash + 1) };
        rest = rest.substr(0, dash);
        if (version.pre_release.empty())
            return std::unexpected(ward::rt::Error::with_message(fmt::format("\"{}\" is not a semantic version.", text)));
    }
    auto first = rest.find('.');
    auto second = first == std::string_view::npos ? first : rest.find('.', first + 1);
    if (second == std::string_view::npos)
        return std::unexpected(ward::rt::Error::with_message(fmt::format("\"{}\" is not a semantic version.", text)));
    version.major = TRY(parse_number(rest.substr(0, first), text));
    version.minor = TRY(parse_number(rest.substr(first + 1, second - first - 1), text));
    version.patch = TRY(parse_number(rest.substr(second + 1), text));
    return version;
}

WindowConfig const* AppContext::window(std::string_view label) const
{
    for (auto const& config : windows)
        if (config.label == label)
            return &config;
    return nullptr;
}

UpdaterSettings built_in_updater_settings()
{
    // NB: both values are build settings (HOSTWARDEN_UPDATE_ORIGIN, HOSTWARDEN_UPDATER_PUBKEY in CMake).
    return UpdaterSettings { HOSTWARDEN_UPDATE_ORIGIN, HOSTWARDEN_UPDATER_PUBKEY };
}

ward::rt::ErrorOr<AppContext> build_app_context(AssetTable const& assets, UpdaterSettings const& updater)
{
    AppContext context;
    context.product_name = std::string { product_name };
    context.version = std::string { version_text };
    context.semver = TRY(SemVer::parse(version_text));
    context.identifier = std::string { identifier };
    context.package_name = "Hostwarden";
    TRY_VOID(check_url(development_url_text));
    context.development_url = std::string { development_url_text };
    context.release_policy = std::string { release_policy_text };
    context.development_policy = std::string { development_policy_text };
    context.frontend_dist = "../frontend/dist";
    context.icon_set = { "icons/32x32.png", "icons/128x128.png", "icons/128x128@2x.png", "icons/icon.icns", "icons/icon.ico" };
    context.resources = { "../EULA.md" };

    WindowConfig main;
    main.label = std::string { main_window_label };
    main.title = "Hostwarden";
    main.url = "index.html";
    main.create_at_start = true;
    main.width = 1200;
    main.height = 760;
    main.min_width = 1080;
    main.min_height = 680;
    main.resizable = main.maximizable = main.minimizable = main.closable = true;
    main.decorations = false;
    main.shadow = true;
    main.visible = main.focused = true;
    main.maximized = main.fullscreen = false;
    main.background = Rgba { 12, 16, 23, 255 };
    main.zoom_hotkeys = false;
    main.private_browsing = false;
    main.drag_and_drop = true;
    context.windows.push_back(std::move(main));

    context.plugins = nlohmann::json::object();
    context.plugins["updater"] = {
        { "endpoints", nlohmann::json::array({ updater.origin + "/stable/latest.json" }) },
        { "pubkey", updater.pubkey },
    };
    context.window_icon = draw_window_icon();
    context.assets = assets;
    return context;
}

std::optional<std::string> updater_pubkey(nlohmann::json const& plugins)
{
    if (!plugins.is_object())
        return std::nullopt;
    auto updater = plugins.find("updater");
    if (updater == plugins.end() || !updater->is_object())
        return std::nullopt;
    auto key = updater->find("pubkey");
    if (key == updater->end() || !key->is_string())
        return std::nullopt;
    return key->get<std::string>();
}

} // namespace hostwarden::context
