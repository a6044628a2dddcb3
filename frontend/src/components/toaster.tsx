// Toasts at the bottom right, in the popover colours, following the chosen theme. While a save bar is pinned to the
// bottom of the view, the toasts stand above it: they would otherwise cover its buttons, and a pointer resting on a
// toast holds it on screen.
import { Toaster as Sonner } from 'sonner';
import { pinnedHeight } from './pinned-height';
import { useTheme } from './theme';

// The toasts' distance from the window's edges, and from a pinned save bar's top edge.
const edge = 24;
const narrowEdge = 16;
const lift = 'var(--toast-lift, 0px)';

/** The ref of a save bar pinned to the bottom of its view: the toasts stay above it while it is shown. */
export const keepToastsAbove = pinnedHeight('--toast-lift');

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
