#pragma once

// The rule every write of the store passes first: nothing is written to a file found damaged, nor to a file
// that existed at the open before its integrity check has passed.

#include <ward/core/metrics/metrics_store.h>

namespace ward::core::metrics {

/// The refusal of a write to a file that failed its integrity check.
CoreError damaged_refusal(WriteOp);
/// The refusal of a write to a file whose integrity check has not run yet.
CoreError unchecked_refusal(WriteOp);

/// Fails with the damaged-file refusal when `integrity_failed` is set.
CoreErrorOr<void> refuse_if_damaged(MetricsStore const&, WriteOp);
/// As `refuse_if_damaged`, then the unchecked-file refusal while `init_pending` is set.
CoreErrorOr<void> refuse_unless_writable(MetricsStore const&, WriteOp);

} // namespace ward::core::metrics
