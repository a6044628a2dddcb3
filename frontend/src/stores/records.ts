// Helpers of the per-instance records the stores keep.

/** The record without `id`; the same object when it has none, so selectors see no change. */
export function withoutKey<V>(record: Record<string, V>, id: string): Record<string, V> {
  if (!(id in record)) return record;
  const { [id]: _gone, ...rest } = record;
  return rest;
}
