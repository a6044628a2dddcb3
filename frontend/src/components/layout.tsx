// Shared view elements: empty state, page header, section card, loading placeholders.
import type { ReactNode } from 'react';

export function EmptyState({ icon, title, description, action, hero }: { icon?: ReactNode; title: string; description?: ReactNode; action?: ReactNode; hero?: boolean }) {
  return (
    <div className={hero ? 'empty-state empty-hero' : 'empty-state'}>
      {icon && <div className="empty-icon">{icon}</div>}
      <h2 className="empty-title">{title}</h2>
      {description && <p className="muted">{description}</p>}
      {action}
    </div>
  );
}

export function PageHeader({ title, description, actions }: { title: ReactNode; description?: ReactNode; actions?: ReactNode }) {
  return (
    <header className="page-header">
      <div>
        <h1 className="page-title">{title}</h1>
        {description && <p className="muted">{description}</p>}
      </div>
      {actions && <div className="page-actions">{actions}</div>}
    </header>
  );
}

export function SectionCard({ title, description, actions, children }: { title: ReactNode; description?: ReactNode; actions?: ReactNode; children?: ReactNode }) {
  return (
    <section className="card section-card">
      <div className="section-head">
        <div>
          <h2 className="section-title">{title}</h2>
          {description && <p className="muted">{description}</p>}
        </div>
        {actions && <div className="section-actions">{actions}</div>}
      </div>
      {children}
    </section>
  );
}

export function CardSkeleton() {
  return (
    <div className="card skeleton-card" aria-busy="true">
      <div className="shimmer bar-wide" />
      <div className="shimmer bar" />
      <div className="shimmer bar-short" />
    </div>
  );
}

export function TableSkeleton({ rows = 5 }: { rows?: number }) {
  return (
    <div className="skeleton-table" aria-busy="true">
      {Array.from({ length: rows }, (_, index) => (
        <div key={index} className="shimmer row" />
      ))}
    </div>
  );
}
