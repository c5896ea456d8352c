// What the page has just shown the user (a finished job's card, the summary of a chosen pack)
// stays where it is in the view, whatever answers change the page above it, until the user acts:
// a key, a press of the pointer, the wheel or a touch, or a scroll that the page did not make.
// One element is held at a time: the one shown last.

import { scrolledOf, scrollerOf, scrollViewBy } from './view';

interface Held {
  element: HTMLElement;
  end(): void;
}

let held: Held | undefined;

const userActs = ['pointerdown', 'keydown', 'wheel', 'touchstart'] as const;

/** Whether an element is held in place now. */
export function holding(): boolean {
  if (held && !held.element.isConnected) held.end();
  return held !== undefined;
}

/** Ends the hold, if any. */
export function releaseHold(): void {
  held?.end();
}

/** Holds `element` where it stands in the view now, until the user acts or it leaves the page. */
export function holdInView(element: HTMLElement): void {
  held?.end();
  if (typeof MutationObserver === 'undefined') return;
  const top = element.getBoundingClientRect().top;
  let expected = scrolledOf(element);
  const scroller = scrollerOf(element);
  const scrolls: EventTarget = scroller ?? window;

  // Runs after every change of the page and before it is drawn, so no frame shows the element
  // moved: the content is scrolled by as much as the change moved it.
  const keep = () => {
    if (!element.isConnected) {
      end();
      return;
    }
    const moved = element.getBoundingClientRect().top - top;
    if (Math.abs(moved) >= 0.5) scrollViewBy(element, moved);
    expected = scrolledOf(element);
  };
  const scrolled = () => {
    if (Math.abs(scrolledOf(element) - expected) > 1) end();
  };
  const mutations = new MutationObserver(keep);
  mutations.observe(document.body, { subtree: true, childList: true, characterData: true, attributes: true });
  // Changes of size that no change of the markup makes (a font arriving, the window resized).
  const sizes = typeof ResizeObserver === 'undefined' ? undefined : new ResizeObserver(keep);
  sizes?.observe(scroller?.firstElementChild ?? document.body);
  const acted = () => end();
  for (const type of userActs) window.addEventListener(type, acted, { capture: true, passive: true });
  scrolls.addEventListener('scroll', scrolled, { passive: true });

  const self: Held = { element, end };
  function end() {
    mutations.disconnect();
    sizes?.disconnect();
    for (const type of userActs) window.removeEventListener(type, acted, { capture: true });
    scrolls.removeEventListener('scroll', scrolled);
    if (held === self) held = undefined;
  }
  held = self;
}
