// Small records shaped like the shell's replies, for component tests.

import type { InstanceInfo, InstanceSummary, ModInfo, ScanReport } from '../lib/types';

export function mod(modId: string): ModInfo {
  return {
    file_name: `${modId}.jar`,
    file_path: `/mods/${modId}.jar`,
    mod_id: modId,
    display_name: modId,
    version: '1.0.0',
    loader: 'fabric',
    environment: 'universal',
    dependencies: [],
    disabled: false,
  };
}

export function instanceInfo(name: string, rootPath: string, modCount: number, loader = 'fabric'): InstanceInfo {
  return {
    name,
    root_path: rootPath,
    launcher: 'curseforge',
    minecraft_version: '1.20.1',
    loader: { loader_type: loader, version: '0.15.11' },
    mods: Array.from({ length: modCount }, (_, index) => mod(`mod${index}`)),
  };
}

export function scanReport(instance: InstanceInfo): ScanReport {
  return {
    instance,
    scanned_at: 'unix:1700000000',
    issues: [],
    summary: { blocking: 0, warning: 0, info: 0, ok: 0 },
    duration_ms: 12,
  };
}

export function summary(name: string, path: string): InstanceSummary {
  return { name, path, launcher: 'curseforge' };
}
