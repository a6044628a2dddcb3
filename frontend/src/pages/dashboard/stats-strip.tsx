// The four totals above the cards.
import { formatCombinedRss, type Totals } from './figures';

export function StatsStrip({ totals, onUpdateAll, updatingAll }: { totals: Totals; onUpdateAll: () => void; updatingAll: boolean }) {
  return (
    <div className="stats-strip" data-testid="stats-strip">
      <div className="card stat-tile">
        <span className="stat-label">Servers online</span>
        <span className="stat-value">
          {totals.running}/{totals.rows}
        </span>
      </div>
      <div className="card stat-tile">
        <span className="stat-label">Players</span>
        <span className="stat-value">{totals.players}</span>
      </div>
      <div className="card stat-tile">
        <span className="stat-label">Updates pending</span>
        <span className={totals.updates > 0 ? 'stat-value stat-amber' : 'stat-value'}>{totals.updates}</span>
        {totals.updates > 0 && (
          <button className="link-button" disabled={updatingAll} onClick={onUpdateAll}>
            Update all →
          </button>
        )}
      </div>
      <div className="card stat-tile">
        <span className="stat-label">Combined RSS</span>
        <span className="stat-value">{formatCombinedRss(totals.rssMb)}</span>
      </div>
    </div>
  );
}
