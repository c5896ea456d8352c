import { afterEach, beforeEach, describe, expect, it, vi } from 'vitest';
import { holding, holdInView } from './hold';
import { fakeLayout, type Scrolls } from '../test/layout';

// The held card's top against the window, as the fake layout reports it; the page "scrolls" by
// recording the calls.
let top: number;
let layout: Scrolls;
let scrollBy: ReturnType<typeof vi.spyOn>;
let card: HTMLElement;
let other: HTMLElement;

beforeEach(() => {
  top = 300;
  layout = fakeLayout((element) => (element === card ? { top, bottom: top + 100 } : { top: 0, bottom: 10 }));
  scrollBy = vi.spyOn(window, 'scrollBy').mockImplementation(((_x: number, y: number) => {
    top -= y;
  }) as typeof window.scrollBy);
  card = document.body.appendChild(document.createElement('section'));
  other = document.body.appendChild(document.createElement('p'));
});
afterEach(() => {
  card.remove();
  other.remove();
  scrollBy.mockRestore();
  layout.restore();
});

// A change of the page above the card, made by an answer: the card would move by `dy`.
async function answerAbove(dy: number) {
  top += dy;
  other.textContent = `${other.textContent}+`;
  for (let round = 0; round < 3; round += 1) await Promise.resolve();
}

describe('holdInView', () => {
  it('scrolls by as much as each change of the page moved the held card, before it is drawn', async () => {
    holdInView(card);
    expect(holding()).toBe(true);
    await answerAbove(-69);
    await answerAbove(78);
    expect(scrollBy.mock.calls).toEqual([
      [0, -69],
      [0, 78],
    ]);
    expect(top).toBe(300);
  });

  it.each(['pointerdown', 'keydown', 'wheel', 'touchstart'])('ends when the user acts (%s)', async (type) => {
    holdInView(card);
    window.dispatchEvent(new Event(type));
    expect(holding()).toBe(false);
    await answerAbove(40);
    expect(scrollBy).not.toHaveBeenCalled();
  });

  it('ends at a scroll it did not make, and not at one it made', async () => {
    holdInView(card);
    await answerAbove(20);
    window.dispatchEvent(new Event('scroll'));
    expect(holding()).toBe(true);
    const scrolled = vi.spyOn(window, 'scrollY', 'get').mockReturnValue(250);
    try {
      window.dispatchEvent(new Event('scroll'));
      expect(holding()).toBe(false);
    } finally {
      scrolled.mockRestore();
    }
  });

  it('holds only the card shown last, and nothing once it has left the page', async () => {
    const first = document.body.appendChild(document.createElement('section'));
    holdInView(first);
    holdInView(card);
    await answerAbove(30);
    expect(scrollBy.mock.calls).toEqual([[0, 30]]);
    first.remove();
    card.remove();
    expect(holding()).toBe(false);
  });
});
