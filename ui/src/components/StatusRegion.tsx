// Where the screen says what is going on: one region that stays at the top of the view while the
// page scrolls and lies over the content instead of taking room in it. The error banner and the
// working banners of the workflow panels live there, so a banner is seen wherever the user is
// on the page, and nothing below it moves when one comes or goes.

import { createContext, useCallback, useContext, useState, type ReactNode } from 'react';
import { createPortal } from 'react-dom';

// The element that holds the banners of the workflow panel shown; none outside a screen (a panel
// drawn on its own keeps its banners in place).
const PanelBannerSlot = createContext<HTMLElement | null>(null);

/** Hands the slot of `StatusRegion` to the panels inside it. */
export const StatusSlotProvider = PanelBannerSlot.Provider;

/**
 * The slot for the panels' banners. It exists from the first render, so a banner that a panel
 * shows at once never takes room in the panel for a frame.
 */
export function useStatusSlot(): HTMLElement {
  const [slot] = useState(() => {
    const element = document.createElement('div');
    element.className = 'status-region-panel';
    return element;
  });
  return slot;
}

export interface StatusRegionProps {
  slot: HTMLElement;
  /** The screen's own banners (its error banner), shown above those of the panel. */
  children?: ReactNode;
}

export function StatusRegion({ slot, children }: StatusRegionProps) {
  // React draws nothing inside the holder, so the slot stays its one child.
  const holdSlot = useCallback(
    (holder: HTMLDivElement | null) => {
      if (holder && slot.parentNode !== holder) holder.appendChild(slot);
    },
    [slot],
  );
  return (
    <div className="status-region">
      <div className="status-region-stack">
        {children}
        <div ref={holdSlot} />
      </div>
    </div>
  );
}

/**
 * A panel's working banners, in their order: shown in the screen's status region when the panel
 * is on a screen, else where the panel puts them.
 */
export function StatusBanners({ children }: { children?: ReactNode }) {
  const slot = useContext(PanelBannerSlot);
  return slot ? createPortal(children, slot) : <>{children}</>;
}
