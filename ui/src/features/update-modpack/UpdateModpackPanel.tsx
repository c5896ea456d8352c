// The panel of the "Update modpack" tab: two role tabs, one for the player who received an update
// pack and one for the pack's author who sends one. Only the active role's flow exists, so
// switching roles discards the other flow with everything it held.

import { useState } from 'react';
import type { InstanceInfo } from '../../lib/types';
import { RoleTabs, type RoleTab } from '../shared/RoleTabs';
import { ReceiveUpdateFlow } from './ReceiveUpdateFlow';
import { SendUpdateFlow } from './SendUpdateFlow';

export interface UpdateModpackPanelProps {
  sourcePath: string;
  sourceName: string;
  instance: InstanceInfo | undefined;
  instanceLoading?: boolean;
  includeDisabled: boolean;
  onError: (text: string) => void;
  onInstanceChanged?: (folder: string) => void;
}

type Role = 'receive' | 'author';

const roleTabs: RoleTab<Role>[] = [
  { id: 'receive', label: 'I received an update' },
  { id: 'author', label: "I'm sending an update" },
];

export function UpdateModpackPanel({
  sourcePath,
  sourceName,
  instance,
  instanceLoading = false,
  includeDisabled,
  onError,
  onInstanceChanged,
}: UpdateModpackPanelProps) {
  const [activeRole, setActiveRole] = useState<Role>('receive');
  return (
    <section className="panel">
      <h2>Update modpack</h2>
      <p className="panel-subtitle">
        Send or apply small mod updates — works with any launcher. Only mods change; worlds and settings stay put.
      </p>
      {/* The role tabs stay usable while an import or export runs: the flow left behind keeps
          running in the shell and still reports its failures. */}
      <RoleTabs tabs={roleTabs} active={activeRole} onSelect={setActiveRole} label="Update role" />
      {activeRole === 'receive' ? (
        <ReceiveUpdateFlow
          sourcePath={sourcePath}
          sourceName={sourceName}
          instance={instance}
          instanceLoading={instanceLoading}
          onError={onError}
          onInstanceChanged={onInstanceChanged}
        />
      ) : (
        <SendUpdateFlow sourcePath={sourcePath} includeDisabled={includeDisabled} onError={onError} />
      )}
    </section>
  );
}
