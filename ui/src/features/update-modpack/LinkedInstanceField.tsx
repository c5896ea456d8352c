// A read-only box that shows the modpack chosen at the top of the screen, so the receive flow
// says plainly which instance an update will change.

import { useId } from 'react';
import { loaderLabel, truncateMiddle } from '../../lib/format';
import type { InstanceInfo } from '../../lib/types';

export interface LinkedInstanceFieldProps {
  label: string;
  instance: InstanceInfo | undefined;
  instanceName: string;
  path: string;
  loading?: boolean;
}

/** "Minecraft 1.20.1 · Fabric · 212 mods"; the word stays "mods" for a single mod. */
export function modpackDetailsLine(instance: InstanceInfo): string {
  return `Minecraft ${instance.minecraft_version} · ${loaderLabel(instance.loader.loader_type)} · ${instance.mods.length} mods`;
}

export function LinkedInstanceField({ label, instance, instanceName, path, loading = false }: LinkedInstanceFieldProps) {
  const labelId = useId();
  let content;
  if (loading) {
    content = <p className="linked-instance-empty">Loading modpack info…</p>;
  } else if (path) {
    content = (
      <>
        <p className="linked-instance-name">{instance ? instance.name : instanceName}</p>
        {instance ? <p className="linked-instance-meta">{modpackDetailsLine(instance)}</p> : null}
        <p className="linked-instance-path" title={path}>
          {truncateMiddle(path, 72)}
        </p>
      </>
    );
  } else {
    content = <p className="linked-instance-empty">Select your modpack above to continue.</p>;
  }
  return (
    <div className="path-picker linked-instance-field">
      <p className="field-label" id={labelId}>
        {label}
      </p>
      <div className="linked-instance-box" aria-readonly="true" aria-labelledby={labelId}>
        <span className="linked-instance-badge">Linked</span>
        <div className="linked-instance-content">{content}</div>
      </div>
      <p className="hint-text linked-instance-hint">
        Uses the modpack selected above — change it there if you need a different instance.
      </p>
    </div>
  );
}
