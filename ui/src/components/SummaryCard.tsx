import type { ReactNode, Ref } from 'react';

export interface SummaryCardProps {
  title: ReactNode;
  children?: ReactNode;
  tone?: string;
  ref?: Ref<HTMLElement>;
}

/** A titled box; the tone picks its colouring ("default" is the plain card, "warning" amber). */
export function SummaryCard({ title, children, tone = 'default', ref }: SummaryCardProps) {
  return (
    <section className={`summary-card summary-card-${tone}`} ref={ref}>
      <h3 className="summary-card-title">{title}</h3>
      <div className="summary-card-body">{children}</div>
    </section>
  );
}
