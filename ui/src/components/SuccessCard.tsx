import { useCallback, type ReactNode, type RefObject } from 'react';
import { holdInView } from '../lib/hold';
import { revealOnArrival } from '../lib/reveal';

export interface SuccessCardProps {
  title: ReactNode;
  children?: ReactNode;
  actions?: ReactNode;
  /** Set to the card's element while it is shown, for a flow that holds the card in place. */
  ref?: RefObject<HTMLElement | null>;
}

/**
 * The card that tells a finished job and offers its follow-up actions. The job was started from a
 * button that may stand far from where the card appears, so a card that arrives out of view is
 * brought into view once; then it stays where it is while later answers change the page above
 * it, until the user acts.
 */
export function SuccessCard({ title, children, actions, ref }: SuccessCardProps) {
  // Stable for a given ref, so the card is revealed when it comes and not at later renders.
  const arrived = useCallback(
    (element: HTMLElement | null) => {
      if (ref) ref.current = element;
      if (!element) return;
      revealOnArrival(element);
      holdInView(element);
    },
    [ref],
  );
  return (
    <section className="success-card" ref={arrived}>
      <h3>{title}</h3>
      <div className="success-card-body">{children}</div>
      {actions === undefined ? null : <div className="success-card-actions">{actions}</div>}
    </section>
  );
}
