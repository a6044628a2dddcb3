// Toasts at the bottom right, in the popover colours, following the chosen theme.
import { Toaster as Sonner } from 'sonner';
import { useTheme } from './theme';

export function Toaster() {
  const { resolved } = useTheme();
  return (
    <Sonner
      theme={resolved}
      position="bottom-right"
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
