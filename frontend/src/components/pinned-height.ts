// The height of the rows pinned to an edge of the view, kept in a CSS variable on the root element: the tallest of
// those shown, or none while none is shown. Styles read it to keep focused controls and toasts clear of the rows.

/** A ref callback that publishes the height of each element it is given as `variable` while it is on the page. */
export function pinnedHeight(variable: string): (element: HTMLElement | null) => (() => void) | undefined {
  const elements = new Set<HTMLElement>();
  const publish = (): void => {
    const root = document.documentElement.style;
    if (elements.size === 0) root.removeProperty(variable);
    else root.setProperty(variable, `${Math.max(...[...elements].map((element) => element.offsetHeight))}px`);
  };
  return (element) => {
    if (!element) return undefined;
    elements.add(element);
    publish();
    // The row grows when its text wraps; jsdom has no ResizeObserver.
    const observer = typeof ResizeObserver === 'undefined' ? null : new ResizeObserver(publish);
    observer?.observe(element);
    return () => {
      observer?.disconnect();
      elements.delete(element);
      publish();
    };
  };
}
