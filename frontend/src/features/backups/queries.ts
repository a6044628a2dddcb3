import { useQuery } from '@tanstack/react-query';
import { queryKeys } from '../../lib/query-keys';
import { backupsApi } from './api';

export const useBackupsList = (id: string) => useQuery({ queryKey: queryKeys.backupsList(id), queryFn: () => backupsApi.list(id) });

export const useSchedule = (id: string) => useQuery({ queryKey: queryKeys.scheduleList(id), queryFn: () => backupsApi.schedule(id) });
