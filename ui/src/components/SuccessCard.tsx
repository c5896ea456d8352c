import type { ReactNode } from 'react';

export interface SuccessCardProps {
  title: ReactNode;
  children?: ReactNode;
  actions?: ReactNode;
}

/** The card that tells a finished job and offers its follow-up actions. */
export function SuccessCard({ title, children, actions }: SuccessCardProps) {
  return (
    <section className="success-card">
      <h3>{title}</h3>
      <div className="success-card-body">{children}</div>
      {actions === undefined ? null : <div className="success-card-actions">{actions}</div>}
    </section>
  );
}
