// Puts an instance's state where the live stream puts it: into its row of the cached instance list (the row is
// added when the list does not hold it yet, as a list answer would).
import type { QueryClient } from '@tanstack/react-query';
import { patchListedRows } from '../instances/queries';
import { queryKeys } from '../lib/query-keys';
import type { InstanceRow, State } from '../lib/types.gen';
import { fixture } from './fixtures';

export function setListedState(client: QueryClient, id: string, state: State): void {
  const rows = client.getQueryData<InstanceRow[]>(queryKeys.instancesList);
  if (rows?.some((row) => row.spec.id === id)) {
    patchListedRows(client, new Map([[id, { state }]]));
    return;
  }
  const row = fixture<InstanceRow>('instance_row.json');
  client.setQueryData<InstanceRow[]>(queryKeys.instancesList, [...(rows ?? []), { ...row, spec: { ...row.spec, id }, state }]);
}
