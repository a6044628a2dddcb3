#pragma once

#include <boost/asio/awaitable.hpp>
#include <ward/proc/job.h>

namespace ward::proc {

/// Terminates the job, then counts its processes every `poll` until none is left: Kill when the terminate call
/// failed, KillUnverified when the count could not be read or stayed above zero for `empty_wait`. Every poll
/// kills again what is still counted (a member found late is not spared).
boost::asio::awaitable<ProcResult<void>> terminate_and_confirm(JobControl& job, KillBudget budget);

} // namespace ward::proc
