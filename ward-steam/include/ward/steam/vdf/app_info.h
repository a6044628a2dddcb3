#pragma once

// Reading the public build id from SteamCMD's app_info_print transcript.

#include <cstdint>
#include <string>
#include <string_view>
#include <ward/steam/steam_error.h>

namespace ward::steam {

/// The text of the app's block: from a quoted app id that starts its line through the brace closing the block
/// after it, braces inside quoted strings ignored.
SteamOr<std::string_view> find_app_block(std::string_view transcript, std::uint32_t appid);

/// depots.branches.public.buildid of the app's block.
SteamOr<std::uint64_t> public_buildid(std::string_view transcript, std::uint32_t appid);

/// "; last stdout line: \"…\"" for the transcript's last line holding something other than white space, followed
/// by the cut note when the transcript was cut.
std::string last_line_tail(std::string_view transcript, bool truncated);

/// "; steamcmd reported: \"Error! …\"" for the transcript's last line that starts with "Error!" (any case, white
/// space trimmed), e.g. "Error! App '2394010' state is 0x202 after update job." on a full disk; empty without one.
std::string error_line_tail(std::string_view transcript);

/// The note added when SteamCMD's transcript was cut; empty when it was not.
std::string_view cut_note(bool truncated);

} // namespace ward::steam
