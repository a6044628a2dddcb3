// The running version, read by the sidebar and What's new.
import { commands } from '../../lib/commands.gen';
import { queryKeys } from '../../lib/query-keys';

export const appVersionQuery = { queryKey: queryKeys.appVersion, queryFn: () => commands.appVersion() };
