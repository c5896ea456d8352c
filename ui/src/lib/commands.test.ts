import { beforeEach, describe, expect, it } from 'vitest';
import commandNames from './commands.json';
import * as commands from './commands';
import { nativeCommands } from './commands';
import { fakeBridgeForEachTest } from '../test/fakeBridge';
import type { AppUpdateFeed } from './types';

const bridge = fakeBridgeForEachTest();
beforeEach(() => {
  for (const name of commandNames) bridge.respond(name, null);
});

const feed: AppUpdateFeed = {
  slug: 'kiv',
  version: '1.9.0',
  published_at: null,
  downloads: { nsis: { url: 'https://example.invalid/kiv.exe', filename: 'kiv.exe', sha256: 'ab' } },
};

// The record generate_server_cmd gets when the caller gives the path alone, with overrides.
const serverArgs = (overrides: Record<string, unknown> = {}) => ({
  path: '/i',
  output: null,
  port: 25565,
  ramMinMb: 4096,
  ramMaxMb: 8192,
  motd: null,
  worldSave: null,
  replaceWorld: false,
  dryRun: false,
  includeDisabled: false,
  ...overrides,
});

// One call per command with the fewest arguments a caller may give, and the exact record sent:
// the keys in the order the shell reads them, with every default filled in.
const cases: { name: string; call: () => Promise<unknown>; cmd: string; args: Record<string, unknown> }[] = [
  { name: 'list instances', call: () => commands.listInstances(), cmd: 'list_instances_cmd', args: {} },
  {
    name: 'scan with the path alone sends includeDisabled false',
    call: () => commands.scanInstance('/i'),
    cmd: 'scan_instance_cmd',
    args: { path: '/i', includeDisabled: false },
  },
  {
    name: 'scan with includeDisabled',
    call: () => commands.scanInstance('/i', true),
    cmd: 'scan_instance_cmd',
    args: { path: '/i', includeDisabled: true },
  },
  { name: 'list saves', call: () => commands.listSaves('/i'), cmd: 'list_saves_cmd', args: { path: '/i' } },
  { name: 'open folder', call: () => commands.openFolder('/o'), cmd: 'open_folder_cmd', args: { path: '/o' } },
  {
    name: 'get release baseline',
    call: () => commands.getReleaseBaseline('/s'),
    cmd: 'get_release_baseline_cmd',
    args: { sourcePath: '/s' },
  },
  {
    name: 'save release baseline defaults includeDisabled',
    call: () => commands.saveReleaseBaseline('/s', null),
    cmd: 'save_release_baseline_cmd',
    args: { sourcePath: '/s', includeDisabled: false },
  },
  {
    name: 'export preview always sends baselinePath',
    call: () => commands.previewExportUpdate({ sourcePath: '/s' }),
    cmd: 'preview_export_update_cmd',
    args: {
      sourcePath: '/s',
      useLastRelease: true,
      baselinePath: null,
      serverSafe: true,
      includeDisabled: false,
      preferDownloadLinks: true,
    },
  },
  {
    name: 'export preview keeps false and the empty text',
    call: () =>
      commands.previewExportUpdate({
        sourcePath: '',
        useLastRelease: false,
        baselinePath: '',
        serverSafe: false,
        includeDisabled: true,
        preferDownloadLinks: false,
      }),
    cmd: 'preview_export_update_cmd',
    args: {
      sourcePath: '',
      useLastRelease: false,
      baselinePath: '',
      serverSafe: false,
      includeDisabled: true,
      preferDownloadLinks: false,
    },
  },
  {
    name: 'export pack',
    call: () => commands.exportUpdatePack({ sourcePath: '/s', outputPath: '/out', createZip: null }),
    cmd: 'export_update_pack_cmd',
    args: {
      sourcePath: '/s',
      outputPath: '/out',
      useLastRelease: true,
      baselinePath: null,
      serverSafe: true,
      includeDisabled: false,
      advanceReleaseBaseline: true,
      createZip: true,
      preferDownloadLinks: true,
    },
  },
  {
    name: 'read manifest',
    call: () => commands.readUpdatePackManifest('/p.zip'),
    cmd: 'read_update_pack_manifest_cmd',
    args: { packPath: '/p.zip' },
  },
  {
    name: 'import preview',
    call: () => commands.previewImportUpdate('/t', '/p.zip'),
    cmd: 'preview_import_update_cmd',
    args: { targetPath: '/t', packPath: '/p.zip' },
  },
  {
    name: 'download from a link',
    call: () => commands.downloadUpdatePackFromUrl('https://example.invalid/p.zip'),
    cmd: 'download_update_pack_from_url_cmd',
    args: { url: 'https://example.invalid/p.zip' },
  },
  {
    name: 'import defaults dryRun false',
    call: () => commands.importUpdatePack('/t', '/p.zip'),
    cmd: 'import_update_pack_cmd',
    args: { targetPath: '/t', packPath: '/p.zip', dryRun: false },
  },
  {
    name: 'server dry run with the path alone',
    call: () => commands.generateServer({ path: '/i', dryRun: true }),
    cmd: 'generate_server_cmd',
    args: serverArgs({ dryRun: true }),
  },
  {
    name: 'server port 0 is sent as 0, a null port as the default',
    call: () => commands.generateServer({ path: '/i', port: 0, ramMinMb: null, motd: '' }),
    cmd: 'generate_server_cmd',
    args: serverArgs({ port: 0, motd: '' }),
  },
  {
    name: 'server with a null port',
    call: () => commands.generateServer({ path: '/i', port: null }),
    cmd: 'generate_server_cmd',
    args: serverArgs(),
  },
  { name: 'check update', call: () => commands.checkAppUpdate(), cmd: 'check_app_update_cmd', args: {} },
  {
    name: 'install update sends the feed unchanged',
    call: () => commands.installAppUpdate(feed),
    cmd: 'install_app_update_cmd',
    args: { feed },
  },
  { name: 'get settings', call: () => commands.getAppSettings(), cmd: 'get_app_settings_cmd', args: {} },
  {
    name: 'save settings',
    call: () => commands.saveAppSettings({ curseforge_api_key: null }),
    cmd: 'save_app_settings_cmd',
    args: { settings: { curseforge_api_key: null } },
  },
];

describe('command functions', () => {
  it('cover exactly the commands the shell registers', () => {
    expect(Object.keys(nativeCommands).sort()).toEqual([...commandNames].sort());
    expect(new Set(commandNames).size).toBe(commandNames.length);
  });

  it.each(cases)('$name', async ({ call, cmd, args }) => {
    await call();
    expect(bridge.calls).toHaveLength(1);
    const sent = bridge.calls[0]!;
    expect(sent.cmd).toBe(cmd);
    expect(sent.args).toEqual(args);
    // The record is JSON-encoded by the shell's script, so the key order is the order sent.
    expect(Object.keys(sent.args)).toEqual(Object.keys(args));
  });

  it('each registered name is sent by its own function', async () => {
    const sentBy = new Map<string, string>();
    for (const row of cases) {
      bridge.calls.length = 0;
      await row.call();
      sentBy.set(bridge.calls[0]!.cmd, row.name);
    }
    expect([...sentBy.keys()].sort()).toEqual([...commandNames].sort());
  });

  it('passes a failure on unchanged', async () => {
    bridge.fail('scan_instance_cmd', 'Invalid instance: no mods folder in /x');
    await expect(commands.scanInstance('/x')).rejects.toBe('Invalid instance: no mods folder in /x');
  });
});
