// The records that the shell's commands answer, as the page receives them (compact JSON with
// snake_case members). Only members the page reads are required to be meaningful; the rest are
// typed so that a record can be handed back to the shell unchanged.

export type LoaderType = 'fabric' | 'forge' | 'neoforge' | 'quilt' | 'unknown';

export interface InstanceSummary {
  name: string;
  path: string;
  launcher: string;
}

export interface LoaderInfo {
  loader_type: LoaderType | string;
  version: string;
}

export interface ModDependency {
  mod_id: string;
  version_range: string | null;
  dependency_type: 'required' | 'optional' | 'incompatible';
}

export interface ModInfo {
  file_name: string;
  file_path: string;
  mod_id: string;
  display_name: string;
  version: string;
  loader: LoaderType | string;
  environment: 'client' | 'server' | 'universal' | 'unknown';
  dependencies: ModDependency[];
  disabled: boolean;
}

export interface InstanceInfo {
  name: string;
  root_path: string;
  launcher: string;
  minecraft_version: string;
  loader: LoaderInfo;
  mods: ModInfo[];
}

export interface ScanSummary {
  blocking: number;
  warning: number;
  info: number;
  ok: number;
}

export interface ScanReport {
  instance: InstanceInfo;
  scanned_at: string;
  issues: unknown[];
  summary: ScanSummary;
  duration_ms: number;
}

export interface SaveInfo {
  folder_name: string;
  path: string;
  level_name?: string;
  last_played?: string;
}

export interface PackReleaseBaseline {
  version: number;
  saved_at: string;
  label: string | null;
  source_path: string;
  mods: { file_name: string; mod_id: string; sha256: string }[];
}

export type ChangeKind = 'added' | 'removed' | 'updated' | 'replaced';

export interface ModDeltaEntry {
  kind: ChangeKind | string;
  file_name: string;
  mod_id: string;
  source_path?: string;
  target_path?: string;
  previous_file_name?: string;
  sha256?: string;
  delivery?: 'bundled' | 'download';
  download_url?: string;
  download_provider?: 'modrinth' | 'curseforge';
}

export interface PackDelta {
  source_path: string;
  source_kind: 'client' | 'server';
  target_path: string;
  target_kind: 'client' | 'server';
  changes: ModDeltaEntry[];
}

export interface ExportPreview {
  delta: PackDelta;
  bundled_files: number;
  modrinth_files: number;
  curseforge_files: number;
}

export interface UpdatePackManifest {
  version: number;
  generated_at: string;
  source_path: string;
  baseline_path: string;
  changes: ModDeltaEntry[];
}

export interface ExportResult {
  output_path: string;
  manifest: UpdatePackManifest;
  files_written: number;
  files_overwritten: string[];
  dry_run: boolean;
  zip_path?: string;
  bundled_files: number;
  modrinth_files: number;
  curseforge_files: number;
}

export interface DownloadResult {
  local_path: string;
  from_cache: boolean;
}

export interface ImportResult {
  dry_run: boolean;
  copied: string[];
  overwritten: string[];
  removed: string[];
  skipped: string[];
  errors: string[];
  downloaded: string[];
}

export interface ImportProgress {
  phase: 'download' | 'apply';
  current: number;
  total: number;
  file_name?: string;
}

export interface ServerMetadata {
  generator_version: string;
  generated_at: string;
  source_instance: { name: string; path: string; loader: string; minecraft_version: string };
  mods_included: number;
  mods_excluded: ModInfo[];
  configs_copied: number;
  world_source: string | null;
  settings: { port: number; ram_min_mb: number; ram_max_mb: number; motd: string };
}

export interface ServerGenResult {
  output_path: string;
  manifest: ServerMetadata;
  mods_copied: number;
  warnings: string[];
  dry_run: boolean;
  required_java_major: number;
}

export interface AppUpdateFeed {
  slug: string;
  version: string;
  published_at?: string | null;
  downloads: { nsis: { url: string; filename: string; sha256: string } };
}

export interface AppUpdateCheckResult {
  status: 'update_available' | 'up_to_date';
  current_version: string;
  latest_version: string;
  feed: AppUpdateFeed;
}

export interface AppUpdateInstallResult {
  setup_path: string;
  relaunch_path: string;
}

export interface AppSettings {
  curseforge_api_key?: string | null;
}
