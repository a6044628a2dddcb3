#pragma once
// The passes of the redaction that have files of their own; each walks the text once and returns the new text.

#include <string>
#include <string_view>

namespace hostwarden::reporter {

/// Pass 2: the value of every key whose name holds a secret word becomes "<secret>".
std::string replace_password_values(std::string_view text);

/// After pass 2: a Base64 "name:password" after the word "Basic" without its header ("curl: Basic YWRtaW46eA==")
/// becomes "<secret>"; other words after "Basic" stay.
std::string replace_basic_credentials(std::string_view text);

/// Pass 5: an address's credentials become "<redacted>", its path, query or fragment "/<redacted>"; also written
/// JSON-escaped, percent-encoded or without its scheme.
std::string replace_url_parts(std::string_view text);

} // namespace hostwarden::reporter
