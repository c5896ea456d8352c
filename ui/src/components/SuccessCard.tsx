import type { ReactNode } from 'react';
import { revealOnArrival } from '../lib/reveal';

export interface SuccessCardProps {
  title: ReactNode;
  children?: ReactNode;
  actions?: ReactNode;
}

/**
 * The card that tells a finished job and offers its follow-up actions. The job was started from a
 * button that may stand far from where the card appears, so a card that arrives out of view is
 * brought into view once.
 */
export function SuccessCard({ title, children, actions }: SuccessCardProps) {
  return (
    <section className="success-card" ref={revealOnArrival}>
      <h3>{title}</h3>
      <div className="success-card-body">{children}</div>
      {actions === undefined ? null : <div className="success-card-actions">{actions}</div>}
    </section>
  );
}
