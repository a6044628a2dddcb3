// The application settings and the folders the settings view shows.
import { commands } from './commands.gen';
import { queryKeys } from './query-keys';
import { unwrap } from './result';

export const appSettingsQuery = { queryKey: queryKeys.appSettings, queryFn: () => unwrap(commands.appsettingsGet()) };
export const dataFolderQuery = { queryKey: queryKeys.dataFolder, queryFn: () => commands.dataFolderPath() };
export const logsDirQuery = { queryKey: queryKeys.logsDir, queryFn: () => commands.logsDir() };
