#pragma once

// Test seam: called between the two renames of a folder swap, so a test can end the process at the worst moment.

#include <functional>

namespace ward::steam::hooks {

extern std::function<void()> between_swap_renames;

} // namespace ward::steam::hooks
