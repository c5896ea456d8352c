import type { ReactNode } from 'react';

export interface SummaryCardProps {
  title: ReactNode;
  children?: ReactNode;
  tone?: string;
}

/** A titled box; the tone picks its colouring ("default" is the plain card, "warning" amber). */
export function SummaryCard({ title, children, tone = 'default' }: SummaryCardProps) {
  return (
    <section className={`summary-card summary-card-${tone}`}>
      <h3 className="summary-card-title">{title}</h3>
      <div className="summary-card-body">{children}</div>
    </section>
  );
}
