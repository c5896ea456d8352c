// The test engine lays nothing out and scrolls nothing. These stand-ins give elements a place in
// a viewport of the engine's height and record every request to bring one into view.

export interface Scrolls {
  /** Each element asked to come into view, with the options it was asked with, in order. */
  scrolled: { element: Element; options: unknown }[];
  restore(): void;
}

/** `place` answers where an element stands (top and bottom against the viewport). */
export function fakeLayout(place: (element: Element) => { top: number; bottom: number }): Scrolls {
  const scrolled: Scrolls['scrolled'] = [];
  const original = Element.prototype.getBoundingClientRect;
  Element.prototype.getBoundingClientRect = function getBoundingClientRect(this: Element) {
    const { top, bottom } = place(this);
    return DOMRect.fromRect({ x: 0, y: top, width: 100, height: bottom - top });
  };
  Element.prototype.scrollIntoView = function scrollIntoView(this: Element, options?: unknown) {
    scrolled.push({ element: this, options });
  };
  return {
    scrolled,
    restore() {
      Element.prototype.getBoundingClientRect = original;
      delete (Element.prototype as Partial<Element>).scrollIntoView;
    },
  };
}
