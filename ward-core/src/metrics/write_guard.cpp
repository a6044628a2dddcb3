/*
 * Turns the store's integrity state into a go-ahead or a refusal that names the attempted
 * operation. The checks only read flags and take no lock here, so callers run them before locking
 * the writer.
 */
#include "write_guard.h"

#include <fmt/format.h>

namespace ward::core::metrics {

CoreError damaged_refusal(WriteOp op)
{
    return CoreError::metrics(fmt::format(
        "{}: this database failed its integrity check, refusing to write to a file the operator has been told to move aside",
        write_op_label(op)));
}

CoreError unchecked_refusal(WriteOp op)
{
    return CoreError::metrics(fmt::format(
        "{}: this database has not passed its start-up integrity check yet, refusing to write to it until it has",
        write_op_label(op)));
}

CoreErrorOr<void> refuse_if_damaged(MetricsStore const& store, WriteOp op)
{
    if (store.integrity_failed())
        return fail(damaged_refusal(op));
    return {};
}

CoreErrorOr<void> refuse_unless_writable(MetricsStore const& store, WriteOp op)
{
    // Tested first, so a damaged store gets the damaged-file refusal even while its check is still
    // marked pending.
    if (auto damaged = refuse_if_damaged(store, op); !damaged)
        return damaged;
    if (store.init_pending())
        return fail(unchecked_refusal(op));
    return {};
}

} // namespace ward::core::metrics
