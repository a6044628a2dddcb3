// Focus goes back to the control that opened a dialog once the dialog closes (Escape, Cancel, its own end). A
// dialog opened from code has no trigger of its own for the dialog library to return to, and it would drop focus
// on the page's body.
import { useLayoutEffect, useRef } from 'react';

const menuSelector = '[role="menu"], [role="menubar"]';

// The last focused element outside a menu: a dialog opened from a menu item belongs to the menu's button, since
// the item is gone once the menu closes.
let lastOutsideMenu: HTMLElement | null = null;
if (typeof document !== 'undefined')
  document.addEventListener(
    'focusin',
    (event) => {
      if (event.target instanceof HTMLElement && !event.target.closest(menuSelector)) lastOutsideMenu = event.target;
    },
    true,
  );

function currentOpener(): HTMLElement | null {
  const active = document.activeElement;
  if (active instanceof HTMLElement && active !== document.body && !active.closest(menuSelector)) return active;
  return lastOutsideMenu;
}

/**
 * The dialog content's `onCloseAutoFocus`: it focuses what had focus when `open` last turned true, while that is
 * still on the page and can take focus. Read in a layout effect, before the dialog moves focus into itself. When
 * the opener is gone (the dialog's own work removed it), `fallback` names where focus goes instead; without one,
 * or when it names nothing, focus is the dialog library's to place.
 */
export function useFocusReturn(open: boolean, fallback?: () => HTMLElement | null): (event: Event) => void {
  const opener = useRef<HTMLElement | null>(null);
  useLayoutEffect(() => {
    if (open) opener.current = currentOpener();
  }, [open]);
  return (event: Event) => {
    const target = opener.current;
    if (target?.isConnected) {
      target.focus({ preventScroll: false });
      if (document.activeElement === target) {
        event.preventDefault();
        return;
      }
    }
    const instead = fallback?.();
    if (!instead?.isConnected) return;
    event.preventDefault();
    instead.focus({ preventScroll: false });
  };
}
