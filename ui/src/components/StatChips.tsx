import type { ChangeCounts } from '../lib/format';

export interface StatChipsProps {
  counts: ChangeCounts;
}

/** One chip per kind of change that occurs, or "No mod changes". */
export function StatChips({ counts }: StatChipsProps) {
  if (counts.total === 0) return <p className="stat-chips-empty">No mod changes</p>;
  const chips = [
    { count: counts.added, text: `+${counts.added} added`, kindClass: 'stat-chip-added' },
    { count: counts.updated, text: `${counts.updated} updated`, kindClass: 'stat-chip-updated' },
    { count: counts.replaced, text: `${counts.replaced} replaced`, kindClass: 'stat-chip-replaced' },
    // The minus sign, not a hyphen, so the chip reads as a count taken away.
    { count: counts.removed, text: `\u2212${counts.removed} removed`, kindClass: 'stat-chip-removed' },
  ].filter((chip) => chip.count > 0);
  return (
    <div className="stat-chips" role="list">
      {chips.map((chip) => (
        <span key={chip.kindClass} className={`stat-chip ${chip.kindClass}`} role="listitem">
          {chip.text}
        </span>
      ))}
    </div>
  );
}
