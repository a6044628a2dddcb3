import { useQuery } from '@tanstack/react-query';
import { queryKeys } from '../../lib/query-keys';
import { settingsApi } from './api';

export const useSettingsDetail = (id: string) => useQuery({ queryKey: queryKeys.settingsDetail(id), queryFn: () => settingsApi.get(id) });
