// The summary of the scanned instance: loading, the instance's name and counts, or the invitation
// to choose one.

import { DetailsDisclosure } from '../components/DetailsDisclosure';
import { loaderLabel } from '../lib/format';
import type { InstanceInfo } from '../lib/types';

export interface InstanceCardProps {
  instance: InstanceInfo | undefined;
  loading: boolean;
}

export function InstanceCard({ instance, loading }: InstanceCardProps) {
  if (loading) {
    return (
      <section className="instance-card instance-card-loading">
        <p>Loading modpack info…</p>
      </section>
    );
  }
  if (instance) {
    const meta =
      `Minecraft ${instance.minecraft_version} · ${loaderLabel(instance.loader.loader_type)} ` +
      `${instance.loader.version} · ${instance.mods.length} mods`;
    return (
      <section className="instance-card">
        <div className="instance-card-main">
          <h3 className="instance-card-name">{instance.name}</h3>
          <p className="instance-card-meta">{meta}</p>
        </div>
        <DetailsDisclosure title="Folder location">
          <code className="instance-card-path">{instance.root_path}</code>
        </DetailsDisclosure>
      </section>
    );
  }
  return (
    <section className="instance-card instance-card-empty">
      <p>Select your modpack to get started.</p>
    </section>
  );
}
