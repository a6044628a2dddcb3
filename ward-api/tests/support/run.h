#pragma once

#include <ward/testing/run.h>

namespace ward::api::testing {

using ward::testing::run;

} // namespace ward::api::testing
