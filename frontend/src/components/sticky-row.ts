// A row pinned to the top of the main area (the server page's tabs) covers the first lines of its scroll area: a
// control focused there, by Shift+Tab say, is scrolled into view below it (--sticky-top, read by styles.css).
import { pinnedHeight } from './pinned-height';

/** The ref of a row pinned to the top of the main area: focused controls scroll into view below it. */
export const keepFocusBelow = pinnedHeight('--sticky-top');
