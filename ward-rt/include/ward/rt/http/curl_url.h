#pragma once

// An owned handle of libcurl's URL API (`curl_url()`), released with `curl_url_cleanup`.

#include <curl/curl.h>
#include <memory>

namespace ward::rt::http {

struct CurlUrlDeleter {
    void operator()(CURLU* url) const { curl_url_cleanup(url); }
};

using CurlUrl = std::unique_ptr<CURLU, CurlUrlDeleter>;

} // namespace ward::rt::http
