// Small formatting helpers shared by the screens: change counts, middle truncation of long paths,
// loader and change-kind labels, and local date display of a time stamp.

import type { ModDeltaEntry } from './types';

export interface ChangeCounts {
  added: number;
  updated: number;
  replaced: number;
  removed: number;
  total: number;
}

export function countChanges(changes: readonly ModDeltaEntry[]): ChangeCounts {
  const counts: ChangeCounts = { added: 0, updated: 0, replaced: 0, removed: 0, total: changes.length };
  for (const change of changes) {
    switch (change.kind) {
      case 'added':
      case 'updated':
      case 'replaced':
      case 'removed':
        counts[change.kind] += 1;
        break;
      default:
        // A kind this page does not know still counts in the total.
        break;
    }
  }
  return counts;
}

/**
 * Shortens `text` in the middle when it is longer than `max` UTF-16 code units, keeping both ends
 * visible: the first max/2 − 1 units, "…", then the last max/2 − 2 units.
 */
export function truncateMiddle(text: string, max = 48): string {
  if (text.length <= max) return text;
  const half = Math.floor(max / 2);
  return `${text.slice(0, half - 1)}\u2026${text.slice(text.length - (half - 2))}`;
}

const loaderLabels: Record<string, string> = {
  fabric: 'Fabric',
  forge: 'Forge',
  neoforge: 'NeoForge',
  quilt: 'Quilt',
};

export function loaderLabel(loader: string): string {
  return Object.prototype.hasOwnProperty.call(loaderLabels, loader)
    ? (loaderLabels[loader] as string)
    : 'Unknown loader';
}

const kindVerbs: Record<string, string> = {
  added: 'Add',
  removed: 'Remove',
  updated: 'Update',
  replaced: 'Replace',
};

export function kindVerb(kind: string): string {
  return Object.prototype.hasOwnProperty.call(kindVerbs, kind) ? (kindVerbs[kind] as string) : kind;
}

/** The local date and time of a time stamp the date parser reads; any other text unchanged. */
export function formatTimestamp(stamp: string): string {
  const moment = new Date(stamp);
  if (Number.isNaN(moment.getTime())) return stamp;
  return moment.toLocaleString(undefined, { dateStyle: 'medium', timeStyle: 'short' });
}

/** The whole-number percentage of a progress record, capped at 100; none when total is not above 0. */
export function progressPercent(progress: { current: number; total: number } | undefined): number | undefined {
  if (!progress || !(progress.total > 0)) return undefined;
  // Math.round rounds halves up for the non-negative values progress reports carry.
  return Math.min(100, Math.round((progress.current / progress.total) * 100));
}

// The white-space characters the core trims (Unicode White_Space): ASCII tab to carriage return,
// space, U+0085, the no-break spaces and the other Unicode spaces. JavaScript's own trim lacks
// U+0085 and adds U+FEFF, which is no white space to the core.
const whiteSpace = '\\t\\n\\v\\f\\r \\u0085\\u00a0\\u1680\\u2000-\\u200a\\u2028\\u2029\\u202f\\u205f\\u3000';
const whiteSpaceAtEnds = new RegExp(`^[${whiteSpace}]+|[${whiteSpace}]+$`, 'g');

/** `text` without white space at both ends, by the same character set as the core's trimming. */
export function trimWhiteSpace(text: string): string {
  return text.replace(whiteSpaceAtEnds, '');
}
