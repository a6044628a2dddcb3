// The live figures with their 24-hour highs and lows.
import { missing } from '../../lib/format';
import type { Spec } from '../../lib/types.gen';
import type { MetricsPayload } from '../../stores/event-store';
import { formatMemoryMb, formatPointInTime, formatUptime } from './texts';

type Props = {
  spec: Spec;
  live: MetricsPayload | null;
  history: { failed: boolean; maxPlayers: number | null; minFps: number | null };
  memory: { failed: boolean; mb: number | undefined };
  nowMs: number;
};

function Tile({ label, value, sub, warn, bar }: { label: string; value: string; sub?: string; warn?: boolean; bar?: number }) {
  return (
    <div className={warn ? 'tile tile-warn' : 'tile'} data-testid={`tile-${label}`}>
      <span className="tile-label">{label}</span>
      <span className="tile-value">{value}</span>
      {sub && <span className="tile-sub muted">{sub}</span>}
      {bar !== undefined && (
        <div className="tile-bar" aria-hidden>
          <div className="tile-bar-fill" style={{ width: `${bar}%` }} />
        </div>
      )}
    </div>
  );
}

export function tileTexts({ spec, live, history, memory, nowMs }: Props) {
  const playersSub = history.failed
    ? 'sampled high unavailable'
    : history.maxPlayers === null
      ? `of ${spec.max_players} max`
      : `highest sampled avg ${history.maxPlayers} · last 24 h`;
  const fpsSub = history.failed ? 'sampled low unavailable' : history.minFps === null ? undefined : `lowest sampled avg ${Math.round(history.minFps)} · last 24 h`;
  const threshold = spec.rss_restart_mb ?? null;
  const rss = live?.rss_mb ?? null;
  const ramParts: string[] = [];
  if (memory.failed) ramParts.push('total unavailable');
  else if (memory.mb !== undefined) ramParts.push(`of ${formatMemoryMb(memory.mb)}`);
  if (threshold !== null) ramParts.push(`restarts above ${threshold} MB`);
  const bar =
    rss !== null && !memory.failed && memory.mb !== undefined && memory.mb > 0
      ? Number(Math.min(100, Math.max(0, (rss / memory.mb) * 100)).toFixed(1))
      : undefined;
  return {
    players: { value: live ? String(live.players) : missing, sub: playersSub },
    fps: { value: live && live.serverfps !== null ? String(live.serverfps) : missing, sub: fpsSub },
    ram: { value: rss !== null ? formatMemoryMb(rss) : missing, sub: ramParts.join(' · ') || undefined, warn: threshold !== null && rss !== null && rss >= threshold, bar },
    uptime: { value: live ? formatUptime(live.uptime) : missing, sub: live ? `since ${formatPointInTime(nowMs - live.uptime * 1000)}` : undefined },
  };
}

export function Tiles(props: Props) {
  const t = tileTexts(props);
  return (
    <div className="tile-row">
      <Tile label="Players" {...t.players} />
      <Tile label="Server FPS" {...t.fps} />
      <Tile label="RAM" {...t.ram} />
      <Tile label="Uptime" {...t.uptime} />
    </div>
  );
}
