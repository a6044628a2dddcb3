#pragma once

// HTTP status codes as an operator reads them in a failure sentence.

#include <cstdint>
#include <string>

namespace ward::rt::http {

/// "404 Not Found"; a status without a standard phrase reads "599 <unknown status code>".
std::string status_with_reason(std::uint16_t status);

} // namespace ward::rt::http
