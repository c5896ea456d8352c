// One typed function per native command of the shell. Each fixes the command's argument keys, in
// the order the shell reads them, and fills in the defaults a caller leaves out: a member left
// absent or null takes the default, while false, 0 and the empty text are sent as they are.

import { invokeCommand } from './bridge';
import type {
  AppSettings,
  AppUpdateCheckResult,
  AppUpdateFeed,
  AppUpdateInstallResult,
  DownloadResult,
  ExportPreview,
  ExportResult,
  ImportResult,
  InstanceSummary,
  ModDeltaEntry,
  PackReleaseBaseline,
  SaveInfo,
  ScanReport,
  ServerGenResult,
  UpdatePackManifest,
} from './types';

export function listInstances(): Promise<InstanceSummary[]> {
  return invokeCommand('list_instances_cmd', {});
}

export function scanInstance(path: string, includeDisabled?: boolean | null): Promise<ScanReport> {
  return invokeCommand('scan_instance_cmd', { path, includeDisabled: includeDisabled ?? false });
}

export function listSaves(path: string): Promise<SaveInfo[]> {
  return invokeCommand('list_saves_cmd', { path });
}

export function openFolder(path: string): Promise<null> {
  return invokeCommand('open_folder_cmd', { path });
}

export function getReleaseBaseline(sourcePath: string): Promise<PackReleaseBaseline | null> {
  return invokeCommand('get_release_baseline_cmd', { sourcePath });
}

export function saveReleaseBaseline(
  sourcePath: string,
  includeDisabled?: boolean | null,
): Promise<PackReleaseBaseline> {
  return invokeCommand('save_release_baseline_cmd', {
    sourcePath,
    includeDisabled: includeDisabled ?? false,
  });
}

export interface PreviewExportOptions {
  sourcePath: string;
  useLastRelease?: boolean | null;
  baselinePath?: string | null;
  serverSafe?: boolean | null;
  includeDisabled?: boolean | null;
  preferDownloadLinks?: boolean | null;
}

export function previewExportUpdate(options: PreviewExportOptions): Promise<ExportPreview> {
  return invokeCommand('preview_export_update_cmd', {
    sourcePath: options.sourcePath,
    useLastRelease: options.useLastRelease ?? true,
    baselinePath: options.baselinePath ?? null,
    serverSafe: options.serverSafe ?? true,
    includeDisabled: options.includeDisabled ?? false,
    preferDownloadLinks: options.preferDownloadLinks ?? true,
  });
}

export interface ExportUpdateOptions {
  sourcePath: string;
  outputPath: string;
  useLastRelease?: boolean | null;
  baselinePath?: string | null;
  serverSafe?: boolean | null;
  includeDisabled?: boolean | null;
  advanceReleaseBaseline?: boolean | null;
  createZip?: boolean | null;
  preferDownloadLinks?: boolean | null;
}

export function exportUpdatePack(options: ExportUpdateOptions): Promise<ExportResult> {
  return invokeCommand('export_update_pack_cmd', {
    sourcePath: options.sourcePath,
    outputPath: options.outputPath,
    useLastRelease: options.useLastRelease ?? true,
    baselinePath: options.baselinePath ?? null,
    serverSafe: options.serverSafe ?? true,
    includeDisabled: options.includeDisabled ?? false,
    advanceReleaseBaseline: options.advanceReleaseBaseline ?? true,
    createZip: options.createZip ?? true,
    preferDownloadLinks: options.preferDownloadLinks ?? true,
  });
}

export function readUpdatePackManifest(packPath: string): Promise<UpdatePackManifest> {
  return invokeCommand('read_update_pack_manifest_cmd', { packPath });
}

export function previewImportUpdate(targetPath: string, packPath: string): Promise<ModDeltaEntry[]> {
  return invokeCommand('preview_import_update_cmd', { targetPath, packPath });
}

export function downloadUpdatePackFromUrl(url: string): Promise<DownloadResult> {
  return invokeCommand('download_update_pack_from_url_cmd', { url });
}

export function importUpdatePack(
  targetPath: string,
  packPath: string,
  dryRun?: boolean | null,
): Promise<{ result: ImportResult }> {
  return invokeCommand('import_update_pack_cmd', { targetPath, packPath, dryRun: dryRun ?? false });
}

export interface GenerateServerOptions {
  path: string;
  output?: string | null;
  port?: number | null;
  ramMinMb?: number | null;
  ramMaxMb?: number | null;
  motd?: string | null;
  worldSave?: string | null;
  replaceWorld?: boolean | null;
  dryRun?: boolean | null;
  includeDisabled?: boolean | null;
}

export function generateServer(options: GenerateServerOptions): Promise<ServerGenResult> {
  return invokeCommand('generate_server_cmd', {
    path: options.path,
    output: options.output ?? null,
    port: options.port ?? 25565,
    ramMinMb: options.ramMinMb ?? 4096,
    ramMaxMb: options.ramMaxMb ?? 8192,
    motd: options.motd ?? null,
    worldSave: options.worldSave ?? null,
    replaceWorld: options.replaceWorld ?? false,
    dryRun: options.dryRun ?? false,
    includeDisabled: options.includeDisabled ?? false,
  });
}

export function checkAppUpdate(): Promise<AppUpdateCheckResult> {
  return invokeCommand('check_app_update_cmd', {});
}

export function installAppUpdate(feed: AppUpdateFeed): Promise<AppUpdateInstallResult> {
  return invokeCommand('install_app_update_cmd', { feed });
}

export function getAppSettings(): Promise<AppSettings> {
  return invokeCommand('get_app_settings_cmd', {});
}

export function saveAppSettings(settings: AppSettings): Promise<null> {
  return invokeCommand('save_app_settings_cmd', { settings });
}

/** Every native command by the name the shell registers it under. */
export const nativeCommands = {
  scan_instance_cmd: scanInstance,
  list_instances_cmd: listInstances,
  list_saves_cmd: listSaves,
  open_folder_cmd: openFolder,
  get_release_baseline_cmd: getReleaseBaseline,
  save_release_baseline_cmd: saveReleaseBaseline,
  preview_export_update_cmd: previewExportUpdate,
  export_update_pack_cmd: exportUpdatePack,
  read_update_pack_manifest_cmd: readUpdatePackManifest,
  preview_import_update_cmd: previewImportUpdate,
  import_update_pack_cmd: importUpdatePack,
  download_update_pack_from_url_cmd: downloadUpdatePackFromUrl,
  generate_server_cmd: generateServer,
  check_app_update_cmd: checkAppUpdate,
  install_app_update_cmd: installAppUpdate,
  get_app_settings_cmd: getAppSettings,
  save_app_settings_cmd: saveAppSettings,
} as const;

export type NativeCommandName = keyof typeof nativeCommands;
