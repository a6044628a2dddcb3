#pragma once

// The shared pump budget a benchmark runs under: the backend's default, or WARD_BENCH_BUDGET_MIB (the total) and
// WARD_BENCH_FLOOR_MIB (each server's floor) in whole MiB, so that a candidate budget is measured on the build
// that is measured, without a rebuild per candidate.

#include <cstdlib>
#include <ward/proc/log_pump/pump_budget.h>

namespace ward::proc::bench {

inline PumpBudgetSettings budget_from_environment()
{
    PumpBudgetSettings budget;
    auto mib = [](char const* name, std::size_t& out) {
        char const* text = std::getenv(name);
        if (text && std::atoi(text) > 0)
            out = static_cast<std::size_t>(std::atoi(text)) << 20;
    };
    mib("WARD_BENCH_BUDGET_MIB", budget.total);
    mib("WARD_BENCH_FLOOR_MIB", budget.floor);
    return budget;
}

} // namespace ward::proc::bench
