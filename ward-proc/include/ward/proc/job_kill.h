#pragma once

#include <boost/asio/awaitable.hpp>
#include <ward/proc/job.h>
#include <ward/rt/clock.h>

namespace ward::proc {

/// Terminates the job, then counts its processes every `poll` of `clock` until none is left: Kill when the
/// terminate call failed, KillUnverified when the count could not be read or stayed above zero for `empty_wait`.
/// Every poll kills again what is still counted (a member found late is not spared). The terminate calls and the
/// counts (scans of /proc) run on the blocking pool.
boost::asio::awaitable<ProcResult<void>> terminate_and_confirm(JobControl& job, KillBudget budget, rt::Clock& clock = rt::real_clock());

} // namespace ward::proc
