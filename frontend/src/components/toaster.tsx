// Toasts at the bottom right, in the popover colours, following the chosen theme. While a save bar is pinned to the
// bottom of the view, the toasts stand above it: they would otherwise cover its buttons, and a pointer resting on a
// toast holds it on screen.
import { Toaster as Sonner } from 'sonner';
import { useTheme } from './theme';

// The toasts' distance from the window's edges, and from a pinned save bar's top edge.
const edge = 24;
const narrowEdge = 16;
const lift = 'var(--toast-lift, 0px)';

const bars = new Set<HTMLElement>();

function placeAboveBars(): void {
  const root = document.documentElement.style;
  if (bars.size === 0) root.removeProperty('--toast-lift');
  else root.setProperty('--toast-lift', `${Math.max(...[...bars].map((bar) => bar.offsetHeight))}px`);
}

/** The ref of a save bar pinned to the bottom of its view: the toasts stay above it while it is shown. */
export function keepToastsAbove(bar: HTMLElement | null): (() => void) | undefined {
  if (!bar) return undefined;
  bars.add(bar);
  placeAboveBars();
  // The bar grows when its text wraps; jsdom has no ResizeObserver.
  const observer = typeof ResizeObserver === 'undefined' ? null : new ResizeObserver(placeAboveBars);
  observer?.observe(bar);
  return () => {
    observer?.disconnect();
    bars.delete(bar);
    placeAboveBars();
  };
}

export function Toaster() {
  const { resolved } = useTheme();
  return (
    <Sonner
      theme={resolved}
      position="bottom-right"
      offset={{ bottom: `calc(${edge}px + ${lift})`, right: edge }}
      mobileOffset={{ bottom: `calc(${narrowEdge}px + ${lift})` }}
      gap={8}
      duration={4200}
      visibleToasts={5}
      toastOptions={{ className: 'toast' }}
      icons={{
        success: <span className="toast-dot dot-success" />,
        info: <span className="toast-dot dot-info" />,
        warning: <span className="toast-dot dot-warning" />,
        error: <span className="toast-dot dot-error" />,
        loading: <span className="toast-dot dot-loading pulse" />,
      }}
    />
  );
}
