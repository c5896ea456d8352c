import { act, fireEvent, render } from '@testing-library/react';
import { afterEach, beforeEach, describe, expect, it, vi } from 'vitest';
import sheet from '../styles.css?raw';
import { LoadingBanner } from './LoadingBanner';
import { StatusBanners, StatusBarLayout, StatusSlotProvider, useStatusSlot } from './StatusBar';

// The test engine lays nothing out: the stack's height is what the test says, and the size
// observer is called when the test says the stack changed.
let stackHeight: number;
let sizeChanged: () => void;
const original = Element.prototype.getBoundingClientRect;
const originalObserver = globalThis.ResizeObserver;

beforeEach(() => {
  stackHeight = 80;
  Element.prototype.getBoundingClientRect = function getBoundingClientRect(this: Element) {
    const height = this.classList.contains('status-bar-stack') ? stackHeight : 0;
    return DOMRect.fromRect({ x: 0, y: 0, width: 100, height });
  };
  globalThis.ResizeObserver = class {
    constructor(callback: () => void) {
      sizeChanged = callback;
    }
    observe() {}
    unobserve() {}
    disconnect() {}
  } as unknown as typeof ResizeObserver;
});
afterEach(() => {
  Element.prototype.getBoundingClientRect = original;
  globalThis.ResizeObserver = originalObserver;
});

function Screen({ error, working }: { error?: string; working?: string }) {
  const slot = useStatusSlot();
  return (
    <StatusBarLayout slot={slot} status={error ? <div className="error-banner">{error}</div> : null}>
      <main className="app-main">
        <StatusSlotProvider value={slot}>
          <StatusBanners>{working ? <LoadingBanner message={working} /> : null}</StatusBanners>
        </StatusSlotProvider>
      </main>
    </StatusBarLayout>
  );
}

describe('StatusBarLayout', () => {
  it("puts the screen's and the panel's banners in the bar, in that order, outside the scrolling content", () => {
    const { container } = render(<Screen error="failed" working="Working…" />);
    const view = container.querySelector('.app-view')!;
    const bar = container.querySelector('.status-bar')!;
    expect(view.querySelector('.app-main')).not.toBeNull();
    expect(view.contains(bar)).toBe(false);
    expect(Array.from(bar.querySelectorAll('.error-banner, .loading-banner'), (banner) => banner.textContent)).toEqual([
      'failed',
      'Working…',
    ]);
  });

  it('gives back the room of a banner that goes as a blank below the content, so it scrolls as far as before', () => {
    const { container } = render(<Screen />);
    const bar = container.querySelector('.status-bar') as HTMLElement;
    const slack = container.querySelector('.app-view > .status-bar-slack') as HTMLElement;
    const shown = () => [bar.style.minHeight, slack.style.height];
    expect(shown()).toEqual(['80px', '0px']);
    // Room and blank always add up to the most room the bar has had.
    for (const [height, room, blank] of [
      [135, '135px', '0px'],
      [80, '80px', '55px'],
      [200, '200px', '0px'],
      [120, '120px', '80px'],
      [80, '80px', '120px'],
    ] as const) {
      stackHeight = height;
      act(() => sizeChanged());
      expect(shown()).toEqual([room, blank]);
    }
  });

  it('keeps room for one line of a banner, and past half the window scrolls its banners from their top', () => {
    const style = document.head.appendChild(document.createElement('style'));
    style.textContent = sheet;
    try {
      const { container } = render(<Screen error={'failed\n'.repeat(200)} />);
      const look = getComputedStyle(container.querySelector('.status-bar-stack')!);
      expect([look.minHeight, look.maxHeight, look.overflowY]).toEqual(['calc(56px + 1.32rem)', '50vh', 'auto']);
      // Centred by auto margins, which give no room the bar does not have: a banner taller than
      // the bar starts at its top (a centred grid would put its first lines above the scroll range).
      const rows = getComputedStyle(container.querySelector('.status-bar-stack > .status-bar-rows')!);
      expect([look.display, rows.marginTop, rows.marginBottom]).toEqual(['flex', 'auto', 'auto']);
      expect(getComputedStyle(container.querySelector('.app-view')!).overflowY).toBe('auto');
    } finally {
      style.remove();
    }
  });

  it('gives the content the keyboard on a scrolling key while nothing has it; a focused field keeps it', () => {
    const { container } = render(<Screen />);
    const view = container.querySelector('.app-view') as HTMLElement;
    const field = container.querySelector('.app-main')!.appendChild(document.createElement('input'));
    for (const [key, focusedBefore, focusedAfter] of [
      ['Tab', document.body, document.body],
      ['PageDown', document.body, view],
      [' ', document.body, view],
      ['End', field, field],
      [' ', field, field],
      ['ArrowDown', view, view],
    ] as const) {
      if (focusedBefore === document.body) (document.activeElement as HTMLElement | null)?.blur();
      else focusedBefore.focus();
      fireEvent.keyDown(document.activeElement ?? document.body, { key });
      expect([key, document.activeElement]).toEqual([key, focusedAfter]);
    }
  });

  it('scrolls a field the keyboard focuses at the edge of the content area wholly into it; the pointer moves nothing', () => {
    const { container } = render(<Screen />);
    const view = container.querySelector('.app-view') as HTMLElement;
    Object.defineProperty(view, 'clientHeight', { value: 520 });
    const main = container.querySelector('.app-main')!;
    const fields = ['in view', 'half below', 'above'].map((name) => {
      const field = main.appendChild(document.createElement('input'));
      field.name = name;
      field.scrollIntoView = vi.fn();
      return field;
    });
    const boxes: Record<string, [number, number]> = { 'in view': [100, 140], 'half below': [500, 540], above: [-20, 20] };
    Element.prototype.getBoundingClientRect = function getBoundingClientRect(this: Element) {
      const [top, bottom] = boxes[(this as HTMLInputElement).name] ?? [0, 0];
      return DOMRect.fromRect({ x: 0, y: top, width: 100, height: bottom - top });
    };
    const scrolled = () => fields.map((field) => (field.scrollIntoView as ReturnType<typeof vi.fn>).mock.calls);
    for (const field of fields) {
      fireEvent.keyDown(document.activeElement ?? document.body, { key: 'Tab' });
      field.focus();
    }
    expect(scrolled()).toEqual([[], [[{ block: 'nearest' }]], [[{ block: 'nearest' }]]]);
    for (const field of fields) {
      field.blur();
      fireEvent.pointerDown(field);
      field.focus();
    }
    expect(scrolled()).toEqual([[], [[{ block: 'nearest' }]], [[{ block: 'nearest' }]]]);
  });
});
