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
 * still on the page. Read in a layout effect, before the dialog moves focus into itself.
 */
export function useFocusReturn(open: boolean): (event: Event) => void {
  const opener = useRef<HTMLElement | null>(null);
  useLayoutEffect(() => {
    if (open) opener.current = currentOpener();
  }, [open]);
  return (event: Event) => {
    const target = opener.current;
    if (!target?.isConnected) return;
    event.preventDefault();
    target.focus({ preventScroll: false });
  };
}
