// The part of the window through which the user sees the page: the scrolling content area above
// the status bar, or the whole window for a panel drawn on its own.

/** The class of the element that scrolls the content of the application screen. */
export const contentViewClass = 'app-view';

/** The scrolling content area that holds `element`, or none when the window itself scrolls it. */
export function scrollerOf(element: Element): HTMLElement | null {
  return element.closest<HTMLElement>(`.${contentViewClass}`);
}

/** The top and bottom of the visible content around `element`, against the window. */
export function viewBoxOf(element: Element): { top: number; bottom: number } {
  const scroller = scrollerOf(element);
  if (scroller) {
    const box = scroller.getBoundingClientRect();
    return { top: box.top, bottom: box.top + scroller.clientHeight };
  }
  return { top: 0, bottom: window.innerHeight || document.documentElement.clientHeight };
}

/** How far the content around `element` is scrolled. */
export function scrolledOf(element: Element): number {
  const scroller = scrollerOf(element);
  return scroller ? scroller.scrollTop : window.scrollY;
}

/** Scrolls the content around `element` by `dy` pixels (down for a positive `dy`). */
export function scrollViewBy(element: Element, dy: number): void {
  const scroller = scrollerOf(element);
  if (scroller) scroller.scrollTop += dy;
  else window.scrollBy(0, dy);
}
