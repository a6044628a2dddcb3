#pragma once

// NB: minizip's pkg-config flags put /usr/include/minizip on the include path, and minizip's zip.h then shadows
// libzip's <zip.h>. libzip's header is reached through the parent of that folder; minizip is always included as
// <minizip/zip.h>.
#include <minizip/../zip.h>
