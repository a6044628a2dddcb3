// The running version, read by the sidebar and What's new.
import { commands } from './commands.gen';
import { queryKeys } from './query-keys';

export const appVersionQuery = { queryKey: queryKeys.appVersion, queryFn: () => commands.appVersion() };
