#pragma once

// SteamOps (declared with the core's seams) and the conversion of SteamCMD failures into the core error.

#include <ward/core/error/core_error.h>
#include <ward/core/seams/steam_ops.h>
#include <ward/steam/progress.h>
#include <ward/steam/steam_error.h>

namespace ward::steam {

using core::SteamOps;

/// A SteamCMD failure as the core error: always the Steam variant (a Steam-kind text unchanged, any other kind
/// with its own prefix). An Io failure's errno gives the cause (NotFound, DiskFull); other kinds have none.
core::CoreError to_core_error(SteamError const&);

} // namespace ward::steam
