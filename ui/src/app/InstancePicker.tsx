// The choice of the modpack instance folder: a list of the installed instances the shell found,
// or any folder picked in the native folder dialog.

import { PathPicker } from '../components/PathPicker';
import type { InstanceSummary } from '../lib/types';

export interface InstancePickerProps {
  instances: readonly InstanceSummary[];
  selectedPath: string;
  onSelectPath: (path: string) => void;
}

export function InstancePicker({ instances, selectedPath, onSelectPath }: InstancePickerProps) {
  // A folder that is not one of the listed instances leaves the list on its placeholder while the
  // folder field below shows the path.
  const listed = instances.some((instance) => instance.path === selectedPath);
  return (
    <section className="panel instance-picker">
      <h2>Your modpack</h2>
      <p className="panel-subtitle">
        Choose a CurseForge instance or browse to any folder that contains your mods. Works with AT
        Launcher and other launchers too.
      </p>
      <label className="field-label" htmlFor="instance-select">
        Installed modpacks
      </label>
      <select
        id="instance-select"
        className="instance-select"
        value={listed ? selectedPath : ''}
        onChange={(event) => onSelectPath(event.target.value)}
      >
        <option value="">Select a modpack…</option>
        {instances.map((instance, index) => (
          <option key={`${instance.path}-${index}`} value={instance.path}>
            {`${instance.name} (${instance.launcher})`}
          </option>
        ))}
      </select>
      <PathPicker
        value={selectedPath}
        onChange={onSelectPath}
        label="Or choose a folder"
        hint="Pick the instance folder — the one that contains a mods folder."
      />
    </section>
  );
}
