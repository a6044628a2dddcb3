import { useQuery } from '@tanstack/react-query';
import { queryKeys } from '../../lib/query-keys';
import { settingsApi } from './api';

export const useSettingsDetail = (id: string) => useQuery({ queryKey: queryKeys.settingsDetail(id), queryFn: () => settingsApi.get(id), staleTime: Infinity });

export const useSettingsCatalog = () =>
  useQuery({ queryKey: queryKeys.settingsCatalog, queryFn: settingsApi.catalog, staleTime: Infinity, gcTime: Infinity });

export const useWorldOption = (id: string) => useQuery({ queryKey: queryKeys.worldOption(id), queryFn: () => settingsApi.worldOptionStatus(id) });
