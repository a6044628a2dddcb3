#pragma once

// Strict reading of the REST answers: one JSON value, objects only, no repeated member (an alias counts as the
// same member), modelled texts only as strings, metric numbers in range. Every refusal is the one Decode error.

#include <string_view>
#include <vector>
#include <ward/api/error.h>
#include <ward/core/seams/server_records.h>

namespace ward::api {

ApiResult<core::ServerInfo> decode_server_info(std::string_view text);
/// The `players` member of the players answer; other members of the answer are skipped.
ApiResult<std::vector<core::PlayerInfo>> decode_players(std::string_view text);
ApiResult<core::ServerMetrics> decode_metrics(std::string_view text);

} // namespace ward::api
