// Enter and Space activate custom clickable elements (a focusable element with a clickable role) like buttons.
const nativeTags = new Set(['BUTTON', 'INPUT', 'A', 'SELECT', 'TEXTAREA']);
const clickableRoles = new Set(['button', 'link', 'checkbox', 'radio', 'switch', 'menuitem', 'option', 'tab']);

export function activatesOnKey(element: Element | null): element is HTMLElement {
  if (!(element instanceof HTMLElement) || nativeTags.has(element.tagName)) return false;
  const tabindex = element.getAttribute('tabindex');
  if (tabindex === null) return false;
  const value = Number(tabindex);
  if (tabindex.trim() === '' || !Number.isFinite(value) || value < 0) return false;
  return clickableRoles.has(element.getAttribute('role') ?? '');
}

export function installKeyboardActivation(target: Window = window): () => void {
  const onKey = (event: KeyboardEvent) => {
    if (event.key !== 'Enter' && event.key !== ' ') return;
    // A key a control already acted on (a menu button opening its menu, a menu item choosing itself) is done. The
    // element the key was pressed on is the one to activate, never the one that has focus afterwards: a menu that
    // opened on this very key has moved focus to its first item.
    if (event.defaultPrevented) return;
    const pressed = event.target;
    if (!(pressed instanceof Element) || !activatesOnKey(pressed)) return;
    event.preventDefault();
    pressed.click();
  };
  target.addEventListener('keydown', onKey);
  return () => target.removeEventListener('keydown', onKey);
}
