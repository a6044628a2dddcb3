// The Backups tab's display rules.
import { formatSaveSize } from '../../lib/format';
import type { BackupInfoDto } from '../../lib/types.gen';

export function archiveSize(entry: BackupInfoDto): string {
  const bytes = entry.archive_bytes ?? entry.total_bytes;
  return bytes === null ? '—' : formatSaveSize(bytes);
}

export function fileName(path: string): string {
  const parts = path.split(/[\\/]/);
  return parts[parts.length - 1];
}
