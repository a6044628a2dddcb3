#pragma once

#include <ward/testing/temp_dir.h>

namespace hostwarden::testing {

using ward::testing::TempDir;

} // namespace hostwarden::testing
