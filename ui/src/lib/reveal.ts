// A result that arrives out of view (the user is looking at the button that started the work, or
// the window is small) is brought into view as it arrives, and only then: the user may scroll
// away from it afterwards.

/**
 * For a ref callback of the element that tells a result. Stable, so React calls it once, when the
 * element comes, and not at later renders.
 */
export function revealOnArrival(element: HTMLElement | null): void {
  if (!element) return;
  const box = element.getBoundingClientRect();
  const viewport = window.innerHeight || document.documentElement.clientHeight;
  if (box.top < 0 || box.bottom > viewport) element.scrollIntoView?.({ block: 'nearest' });
}
