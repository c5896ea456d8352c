// The changes of a pack, grouped by kind (add, update, replace, remove) inside a disclosure.

import { kindVerb } from '../lib/format';
import type { ModDeltaEntry } from '../lib/types';
import { DetailsDisclosure } from './DetailsDisclosure';

export interface ChangeListProps {
  changes: readonly ModDeltaEntry[];
  title?: string;
  defaultOpen?: boolean;
}

const groupOrder = ['added', 'updated', 'replaced', 'removed'] as const;

export function ChangeList({ changes, title = "What's changing", defaultOpen = false }: ChangeListProps) {
  if (changes.length === 0) return null;
  const groups = groupOrder
    .map((kind) => ({ kind, entries: changes.filter((change) => change.kind === kind) }))
    .filter((group) => group.entries.length > 0);
  return (
    <DetailsDisclosure title={`${title} (${changes.length})`} defaultOpen={defaultOpen}>
      <div className="change-list">
        {groups.map((group) => (
          <section className="change-group" key={group.kind}>
            <h4 className="change-group-title">{kindVerb(group.kind)}</h4>
            <ul>
              {group.entries.map((entry, index) => (
                <li key={`${entry.file_name}-${index}`}>
                  <span className="change-mod-name">{entry.mod_id}</span>
                  {entry.kind === 'replaced' && entry.previous_file_name ? (
                    <span className="change-mod-detail"> (was {entry.previous_file_name})</span>
                  ) : null}
                  <span className="change-mod-file">{entry.file_name}</span>
                </li>
              ))}
            </ul>
          </section>
        ))}
      </div>
    </DetailsDisclosure>
  );
}
