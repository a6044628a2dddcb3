#pragma once

#include <ward/rt/utf8.h>

namespace ward::core {

namespace utf8 = ward::rt::utf8;

} // namespace ward::core
