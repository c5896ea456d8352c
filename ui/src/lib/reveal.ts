// A result that arrives out of view (the user is looking at the button that started the work, or
// the window is small) is brought into view as it arrives, and only then: the user may scroll
// away from it afterwards.

import { viewBoxOf } from './view';

/**
 * Brings `element` into view, with `through` (an element below it that belongs to it, such as
 * its button) when both fit: as far as the view is scrolled, no further; when they do not fit
 * together, the top of `element` comes first. Nothing is scrolled when all of it is in view.
 */
export function revealOnArrival(element: HTMLElement | null, through: HTMLElement | null = null): void {
  if (!element) return;
  const view = viewBoxOf(element);
  const top = element.getBoundingClientRect().top;
  const bottom = (through ?? element).getBoundingClientRect().bottom;
  if (top >= view.top && bottom <= view.bottom) return;
  // The lower end first, then the top: when the two do not fit, the top wins.
  if (through) through.scrollIntoView?.({ block: 'nearest' });
  element.scrollIntoView?.({ block: 'nearest' });
}
