// The Overview tab: crash strip, live tiles, the activity charts and the recent events rail.
import { LineChart } from 'lucide-react';
import { useMemo, useState } from 'react';
import { ChoiceGroup, ErrorAlert } from '../../components/controls';
import { EmptyState } from '../../components/layout';
import type { MetricsRange } from '../../lib/query-keys';
import { errorText } from '../../lib/result';
import type { Spec, State } from '../../lib/types.gen';
import { useStreamStatusStore } from '../../stores/app-stores';
import { useEventStore, type MetricsPayload } from '../../stores/event-store';
import { lastCrashMs } from '../../stores/event-selectors';
import { useMetricRange } from './metrics-queries';
import { highsAndLows, notRunningStretches, prepareSeries } from './metrics-series';
import { useSystemMemory } from '../../lib/system-memory';
import { MetricCard } from './metric-card';
import { formatRelative, levelColour, eventLevel, recentEvents } from './texts';
import { Tiles } from './tiles';

const noEvents: never[] = [];

function useSeries(id: string, range: MetricsRange) {
  const query = useMetricRange(id, range);
  const events = useEventStore((s) => s.byInstance[id]) ?? noEvents;
  const series = useMemo(
    () => (query.data ? prepareSeries(query.data, { stopped: notRunningStretches(events, query.dataUpdatedAt) }) : []),
    [query.data, query.dataUpdatedAt, events],
  );
  return { query, series };
}

function Activity({ id, running, live }: { id: string; running: boolean; live: MetricsPayload | null }) {
  const [range, setRange] = useState<MetricsRange>('24h');
  const { query, series } = useSeries(id, range);
  let body;
  if (query.isError) {
    body = (
      <ErrorAlert title="Can’t reach the agent">{errorText(query.error) || 'Failed to load metrics.'}</ErrorAlert>
    );
  } else if (query.isPending) {
    body = <p className="muted">Loading metrics…</p>;
  } else if (series.length === 0) {
    body = running ? (
      <EmptyState icon={<LineChart size={20} />} title="No metrics recorded for this range" description="The server may not have run in this window." />
    ) : (
      <EmptyState icon={<LineChart size={20} />} title="Start the server to see live metrics" description="History for earlier runs stays available. Pick a wider range above." />
    );
  } else {
    body = (
      <div className="charts">
        <MetricCard metric="players" range={range} series={series} live={live?.players ?? null} />
        <div className="charts-pair">
          <MetricCard metric="serverfps" range={range} series={series} live={live?.serverfps ?? null} />
          <MetricCard metric="rss_mb" range={range} series={series} live={live?.rss_mb ?? null} />
        </div>
      </div>
    );
  }
  return (
    <section className="activity">
      <div className="section-head">
        <h2 className="section-title">Activity</h2>
        <ChoiceGroup
          label="Time range"
          size="small"
          value={range}
          onChange={setRange}
          options={[
            { value: '1h', label: '1h' },
            { value: '24h', label: '24h' },
            { value: '7d', label: '7d' },
          ]}
        />
      </div>
      {body}
    </section>
  );
}

function EventsRail({ id }: { id: string }) {
  const events = useEventStore((s) => s.byInstance[id]) ?? noEvents;
  const status = useStreamStatusStore((s) => s.status);
  const rows = recentEvents(events);
  const now = Date.now();
  return (
    <aside className="card events-rail" aria-label="Recent events">
      <h2 className="section-title">Recent events</h2>
      {status === 'failed' && <p className="text-error">Live updates are not connected. Restart Hostwarden to reconnect.</p>}
      {status === 'connecting' && <p className="muted">Connecting live updates…</p>}
      {rows.length === 0 ? (
        <p className="muted">Joins, saves and alerts appear here as they arrive.</p>
      ) : (
        <ul className="rail-list">
          {rows.map(({ event, text }, index) => (
            <li key={`${event.ts_ms}-${index}`} className="rail-row">
              <span className="rail-dot" style={{ background: levelColour[eventLevel(event)] }} aria-hidden />
              <div>
                <div className="rail-text">{text}</div>
                <div className="muted rail-time">{event.ts_ms === null ? '' : formatRelative(event.ts_ms, now)}</div>
              </div>
            </li>
          ))}
        </ul>
      )}
    </aside>
  );
}

function CrashStrip({ id, code }: { id: string; code: string }) {
  const crashMs = useEventStore((s) => lastCrashMs(s.byInstance[id]));
  return (
    <div className="crash-strip" data-testid="crash-strip">
      <span>Last crash</span>
      <span className="mono text-error">{code}</span>
      {crashMs !== null && <span className="muted">{formatRelative(crashMs, Date.now())}</span>}
    </div>
  );
}

export function OverviewTab({ spec, state, lastExitCode, live }: { spec: Spec; state: State; lastExitCode: string | null; live: MetricsPayload | null }) {
  const running = state.state === 'running';
  const history = useSeries(spec.id, '24h');
  const memory = useSystemMemory();
  const { maxPlayers, minFps } = highsAndLows(history.series);
  return (
    <div className="overview" data-testid="overview-tab">
      {lastExitCode && <CrashStrip id={spec.id} code={lastExitCode} />}
      <div className="overview-columns">
        <div className="overview-main">
          <Tiles
            spec={spec}
            live={live}
            history={{ failed: history.query.isError, maxPlayers, minFps }}
            memory={{ failed: memory.isError, mb: memory.data }}
            nowMs={Date.now()}
          />
          <Activity id={spec.id} running={running} live={live} />
        </div>
        <EventsRail id={spec.id} />
      </div>
    </div>
  );
}
