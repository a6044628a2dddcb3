#pragma once

// A loopback TLS stand-in for GitHub: one server whose test certificate names the API, web, asset-storage and a
// foreign host, each reached through `connect_to`; the test answers each request by its Host and path. Also the
// small archives and digests the install paths need.

#include <csignal>
#include <functional>
#include <minizip/../zip.h>
#include <mutex>
#include <sodium.h>
#include <string>
#include <vector>
#include <hostwarden/paldefender_gh/release_source.h>
#include <ward/testing/files.h>
#include <ward/testing/eventually.h>
#include <ward/testing/raw_http_server.h>
#include <ward/testing/tls_server.h>

namespace hostwarden::paldefender_gh::testing {

inline std::vector<std::string> const fake_hosts { "api.gh.test", "web.gh.test", "objects.gh.test", "assets.gh.test", "elsewhere.test" };

/// (host, path) → the reply.
using Handler = std::function<ward::testing::Reply(std::string const& host, std::string const& path)>;

struct FakeGithub {
    // NB: a client that refuses an answer at its head closes the connection while the fake still writes the body;
    // TLS writes through write(2), which would raise SIGPIPE in the test process.
    bool const sigpipe_ignored = ::signal(SIGPIPE, SIG_IGN) != SIG_ERR;
    ward::testing::TestCertificates certificates { fake_hosts };
    ward::testing::TlsContext tls { certificates };
    std::shared_ptr<Handler> route = std::make_shared<Handler>([](std::string const&, std::string const&) {
        return ward::testing::http_reply(404, "Not Found", "");
    });
    ward::testing::RawHttpServer server { [route = route](ward::testing::RecordedRequest const& request, int) {
        return (*route)(header(request.head, "Host"), path_of(request.head));
    }, tls.wrap() };

    /// The source every test starts from: the fake hosts, trust in the test CA, no proxy, one pin.
    ReleaseSource source(std::vector<PinnedArchive> pins = {}) const
    {
        ReleaseSource source;
        source.hosts = { "api.gh.test", "web.gh.test", "objects.gh.test", "assets.gh.test" };
        source.pins = std::move(pins);
        source.route.schemes = ward::rt::http::Schemes::Https;
        source.route.proxy = ward::rt::http::Proxy::Never;
        source.route.ca_file = certificates.ca_file();
        for (auto const& host : fake_hosts)
            source.route.connect_to.push_back(host + ":443:127.0.0.1:" + std::to_string(server.port()));
        source.timeout = ward::testing::eventually_budget; // A test of a stalled transfer sets its own.
        return source;
    }
    std::size_t requests() const { return server.requests().size(); }

    static std::string header(std::string const& head, std::string const& name)
    {
        auto at = head.find("\r\n" + name + ": ");
        if (at == std::string::npos)
            return {};
        at += name.size() + 4;
        auto value = head.substr(at, head.find("\r\n", at) - at);
        return value.substr(0, value.find(':'));
    }
    static std::string path_of(std::string const& head)
    {
        auto start = head.find(' ') + 1;
        return head.substr(start, head.find(' ', start) - start);
    }
};

/// A release object with one asset on the web host.
inline std::string release_json(std::string const& tag, std::string const& asset, std::size_t size, std::string const& url_path = "")
{
    auto url = "https://web.gh.test/Brennisk/PalDefender/releases/download/" + tag + "/" + asset;
    if (!url_path.empty())
        url = "https://web.gh.test" + url_path;
    return R"({"tag_name":")" + tag + R"(","assets":[{"name":")" + asset + R"(","size":)" + std::to_string(size) + R"(,"browser_download_url":")" + url + "\"}]}";
}

/// A zip archive's bytes holding the given members.
inline std::string zip_bytes(std::vector<std::pair<std::string, std::string>> const& members, std::filesystem::path const& scratch)
{
    int error = 0;
    zip_t* archive = zip_open(scratch.c_str(), ZIP_CREATE | ZIP_TRUNCATE, &error);
    for (auto const& [name, bytes] : members)
        zip_file_add(archive, name.c_str(), zip_source_buffer(archive, bytes.data(), bytes.size(), 0), ZIP_FL_ENC_UTF_8);
    zip_close(archive);
    return ward::testing::read_text(scratch);
}

inline std::string sha256_hex(std::string_view bytes)
{
    unsigned char sum[crypto_hash_sha256_BYTES];
    crypto_hash_sha256(sum, reinterpret_cast<unsigned char const*>(bytes.data()), bytes.size());
    static constexpr char digits[] = "0123456789abcdef";
    std::string text;
    for (auto b : sum) {
        text.push_back(digits[b >> 4]);
        text.push_back(digits[b & 0x0f]);
    }
    return text;
}

} // namespace hostwarden::paldefender_gh::testing
