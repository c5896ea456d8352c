// Where the screen says what is going on: a status bar along the bottom of the window, outside
// the scrolling content, with room of its own. The error banner and the working banners of the
// workflow panels live there, so a banner is seen at any scroll position, never lies over a
// control, and nothing the user looks at moves when one comes or goes.
//
// The bar keeps room for one line of a banner when none is shown. More banners, or a long text,
// make it grow upwards into the content area, which then shows less at its bottom; what stands in
// view does not move. Past half the window the bar scrolls its banners, from the top of the first. When the bar shrinks again, a blank below the content takes the room it gave
// back, so the content can be scrolled exactly as far as before and is never pulled down.

import {
  createContext,
  useCallback,
  useContext,
  useEffect,
  useLayoutEffect,
  useRef,
  useState,
  type ReactNode,
} from 'react';
import { createPortal } from 'react-dom';
import { contentViewClass } from '../lib/view';

// The element that holds the banners of the workflow panel shown; none outside a screen (a panel
// drawn on its own keeps its banners in place).
const PanelBannerSlot = createContext<HTMLElement | null>(null);

/** Hands the slot of the status bar to the panels inside it. */
export const StatusSlotProvider = PanelBannerSlot.Provider;

/**
 * The slot for the panels' banners. It exists from the first render, so a banner that a panel
 * shows at once never takes room in the panel for a frame.
 */
export function useStatusSlot(): HTMLElement {
  const [slot] = useState(() => {
    const element = document.createElement('div');
    element.className = 'status-bar-panel';
    return element;
  });
  return slot;
}

export interface StatusBarLayoutProps {
  slot: HTMLElement;
  /** The screen's own banners (its error banner), shown above those of the panel. */
  status?: ReactNode;
  /** The scrolling content of the window. */
  children?: ReactNode;
}

// The keys with which a page is scrolled.
const scrollingKeys = new Set(['ArrowUp', 'ArrowDown', 'ArrowLeft', 'ArrowRight', 'PageUp', 'PageDown', 'Home', 'End', ' ']);

/** The window's content area, scrolled on its own, above its status bar. */
export function StatusBarLayout({ slot, status, children }: StatusBarLayoutProps) {
  const view = useRef<HTMLDivElement>(null);
  const bar = useRef<HTMLDivElement>(null);
  const stack = useRef<HTMLDivElement>(null);
  const slack = useRef<HTMLDivElement>(null);

  // The bar's room follows its banners, and the blank below the content makes up for what the bar
  // has given back: room + blank stays the most room the bar has had, so how far the content can
  // be scrolled never shrinks. Until this runs (after the page is laid out, before it is drawn)
  // the bar keeps the room it had, so a banner going never lets the content be pulled down.
  useLayoutEffect(() => {
    const barElement = bar.current;
    const stackElement = stack.current;
    const slackElement = slack.current;
    if (!barElement || !stackElement || !slackElement || typeof ResizeObserver === 'undefined') return;
    let most = 0;
    const fit = () => {
      const room = stackElement.getBoundingClientRect().height;
      most = Math.max(most, room);
      barElement.style.minHeight = `${room}px`;
      slackElement.style.height = `${most - room}px`;
    };
    fit();
    const observer = new ResizeObserver(fit);
    observer.observe(stackElement);
    return () => observer.disconnect();
  }, []);

  // The engine scrolls what holds the keyboard focus, else the document, which no longer scrolls:
  // a scrolling key pressed while nothing has the focus (at start, or after the focused button
  // went away) gives it to the content area, which then scrolls with this key as a page does. A
  // click on blank content focuses the area too, as it can take the focus. A control or field
  // that has the focus keeps it.
  useEffect(() => {
    const onKeyDown = (event: KeyboardEvent) => {
      const focused = document.activeElement;
      if (!scrollingKeys.has(event.key) || (focused !== null && focused !== document.body)) return;
      view.current?.focus({ preventScroll: true });
    };
    document.addEventListener('keydown', onKeyDown, true);
    return () => document.removeEventListener('keydown', onKeyDown, true);
  }, []);

  // The engine brings a control that takes the focus from the keyboard (Tab, say) into view only
  // as far as to show part of it; one left partly at the lower or upper edge of the content area
  // is scrolled on until the whole of it is in view, as far as it fits. A control focused by the
  // pointer stays where it is, so the press and the release of a click land on the same control.
  useEffect(() => {
    const viewElement = view.current;
    if (!viewElement) return;
    let byKeyboard = false;
    const onKey = () => {
      byKeyboard = true;
    };
    const onPointer = () => {
      byKeyboard = false;
    };
    const onFocusIn = (event: FocusEvent) => {
      const target = event.target;
      if (!byKeyboard || !(target instanceof HTMLElement) || target === viewElement) return;
      const box = target.getBoundingClientRect();
      const area = viewElement.getBoundingClientRect();
      const bottom = area.top + viewElement.clientHeight;
      if (box.top < area.top || box.bottom > bottom) target.scrollIntoView?.({ block: 'nearest' });
    };
    document.addEventListener('keydown', onKey, true);
    document.addEventListener('pointerdown', onPointer, true);
    viewElement.addEventListener('focusin', onFocusIn);
    return () => {
      document.removeEventListener('keydown', onKey, true);
      document.removeEventListener('pointerdown', onPointer, true);
      viewElement.removeEventListener('focusin', onFocusIn);
    };
  }, []);

  // React draws nothing inside the holder, so the slot stays its one child.
  const holdSlot = useCallback(
    (holder: HTMLDivElement | null) => {
      if (holder && slot.parentNode !== holder) holder.appendChild(slot);
    },
    [slot],
  );
  return (
    <div className="app-window">
      <div className={contentViewClass} ref={view} tabIndex={-1}>
        {children}
        <div className="status-bar-slack" ref={slack} aria-hidden="true" />
      </div>
      <div className="status-bar" ref={bar}>
        <div className="status-bar-stack" ref={stack}>
          <div className="status-bar-rows">
            {status}
            <div className="status-bar-holder" ref={holdSlot} />
          </div>
        </div>
      </div>
    </div>
  );
}

/**
 * A panel's working banners, in their order: shown in the screen's status bar when the panel is
 * on a screen, else where the panel puts them.
 */
export function StatusBanners({ children }: { children?: ReactNode }) {
  const slot = useContext(PanelBannerSlot);
  return slot ? createPortal(children, slot) : <>{children}</>;
}
