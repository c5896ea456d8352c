// A result that arrives out of view (the user is looking at the button that started the work, or
// the window is small) is brought into view as it arrives, and only then: the user may scroll
// away from it afterwards.

import { viewBoxOf } from './view';

/** The least a part shortened to fit keeps of its height, so it still shows a few of its lines. */
export const shortenedFloorPx = 96;

/**
 * Brings `element` into view, with `through` (an element below it that belongs to it, such as
 * its button) when both fit: as far as the view is scrolled, no further. When they do not fit
 * together and `shorten` (a part of `element`, such as a long list) is given, that part is cut
 * to a height of its own that scrolls, as far as needed and down to `shortenedFloorPx`, so that
 * the top of `element` and `through` are in view together; when they still do not fit, the top
 * of `element` comes first. Nothing is scrolled when all of it is in view.
 */
export function revealOnArrival(
  element: HTMLElement | null,
  through: HTMLElement | null = null,
  shorten: HTMLElement | null = null,
): void {
  if (!element) return;
  const view = viewBoxOf(element);
  const top = element.getBoundingClientRect().top;
  const bottom = (through ?? element).getBoundingClientRect().bottom;
  if (top >= view.top && bottom <= view.bottom) return;
  const excess = bottom - top - (view.bottom - view.top);
  if (shorten && through && excess > 0) {
    const height = shorten.getBoundingClientRect().height;
    const kept = Math.max(shortenedFloorPx, Math.floor(height - excess));
    if (kept < height) {
      shorten.style.maxHeight = `${kept}px`;
      shorten.style.overflowY = 'auto';
    }
  }
  // The lower end first, then the top: when the two do not fit, the top wins.
  if (through) through.scrollIntoView?.({ block: 'nearest' });
  element.scrollIntoView?.({ block: 'nearest' });
}
