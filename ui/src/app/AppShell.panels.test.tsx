// What the screen hands its slots: the update dialog, the settings panel and the two workflow
// panels are replaced by recording stand-ins here.

import { act, fireEvent, render, screen } from '@testing-library/react';
import { useEffect } from 'react';
import { afterEach, beforeEach, describe, expect, it, vi } from 'vitest';
import { installFakeBridge, type FakeBridge } from '../test/fakeBridge';
import { flush } from '../test/flush';
import { instanceInfo, scanReport, summary } from '../test/fixtures';
import type { UpdateModpackPanelProps } from '../features/update-modpack/UpdateModpackPanel';
import type { CreateServerPanelProps } from '../features/create-server/CreateServerPanel';
import type { SettingsPanelProps } from '../features/settings/SettingsPanel';
import type { AppUpdateDialogProps } from '../features/app-update/AppUpdateDialog';

const seen = vi.hoisted(() => ({
  update: [] as unknown[],
  server: [] as unknown[],
  serverMounts: 0,
  settings: [] as unknown[],
  dialog: [] as unknown[],
}));

vi.mock('../features/update-modpack/UpdateModpackPanel', () => ({
  UpdateModpackPanel: (props: UpdateModpackPanelProps) => {
    seen.update.push(props);
    return <div data-testid="update-panel" />;
  },
}));
vi.mock('../features/create-server/CreateServerPanel', () => ({
  CreateServerPanel: (props: CreateServerPanelProps) => {
    seen.server.push(props);
    useEffect(() => {
      seen.serverMounts += 1;
    }, []);
    return <div data-testid="server-panel" />;
  },
}));
vi.mock('../features/settings/SettingsPanel', () => ({
  SettingsPanel: (props: SettingsPanelProps) => {
    seen.settings.push(props);
    return (
      <button type="button" onClick={props.onClose}>
        Close
      </button>
    );
  },
}));
vi.mock('../features/app-update/AppUpdateDialog', () => ({
  AppUpdateDialog: (props: AppUpdateDialogProps) => {
    seen.dialog.push(props);
    return (
      <button type="button" onClick={props.onClose}>
        Later
      </button>
    );
  },
}));

const { AppShell } = await import('./AppShell');

let bridge: FakeBridge;
beforeEach(() => {
  window.localStorage.clear();
  bridge = installFakeBridge();
  seen.update.length = 0;
  seen.server.length = 0;
  seen.serverMounts = 0;
  seen.settings.length = 0;
  seen.dialog.length = 0;
});
afterEach(() => {
  bridge.uninstall();
  window.localStorage.clear();
});

const lastUpdate = () => seen.update.at(-1) as UpdateModpackPanelProps;
const lastServer = () => seen.server.at(-1) as CreateServerPanelProps;

describe('AppShell slots', () => {
  it('hands the update panel the folder, the pack name, the instance and the scan state', async () => {
    window.localStorage.setItem('kiv:last-instance-path', '/cf/a');
    bridge.respond('plugin:app|version', '1.8.8');
    render(<AppShell />);
    expect(lastUpdate()).toMatchObject({ sourcePath: '/cf/a', sourceName: 'My modpack', instanceLoading: true, includeDisabled: false });
    expect(lastUpdate().instance).toBeUndefined();

    await act(async () => {
      bridge.pending('list_instances_cmd')[0]!.resolve([summary('Listed name', '/cf/a')]);
    });
    expect(lastUpdate().sourceName).toBe('Listed name');

    const first = instanceInfo('Scanned name', '/cf/a', 2);
    await act(async () => {
      bridge.pending('scan_instance_cmd')[0]!.resolve(scanReport(first));
    });
    expect(lastUpdate()).toMatchObject({ sourceName: 'Scanned name', instance: first, instanceLoading: false });

    // While the toggle's rescan runs, the panel keeps the previous instance with the loading flag on.
    fireEvent.click(screen.getByRole('checkbox', { name: 'Include disabled mods' }));
    expect(lastUpdate()).toMatchObject({ instance: first, instanceLoading: true, includeDisabled: true });
  });

  it('gives every panel one onError for the screen\u2019s life, which still reaches the banner after the panel is gone', async () => {
    bridge.respond('list_instances_cmd', []);
    render(<AppShell />);
    await flush();
    const onError = lastUpdate().onError;
    fireEvent.click(screen.getByRole('tab', { name: 'Create server' }));
    expect(screen.queryByTestId('update-panel')).toBeNull();
    expect(lastServer().onError).toBe(onError);
    fireEvent.click(screen.getByRole('checkbox', { name: 'Include disabled mods' }));
    expect(lastServer().onError).toBe(onError);

    act(() => onError('Zip error: the pack was discarded mid-read'));
    expect(screen.getByRole('alert').textContent).toContain('Zip error: the pack was discarded mid-read');
  });

  it('scans the selected folder again when the update panel reports that an import changed its files', async () => {
    window.localStorage.setItem('kiv:last-instance-path', '/cf/a');
    bridge.respond('list_instances_cmd', []);
    render(<AppShell />);
    await flush();
    await act(async () => {
      bridge.pending('scan_instance_cmd')[0]!.resolve(scanReport(instanceInfo('A', '/cf/a', 3)));
    });
    const onInstanceChanged = lastUpdate().onInstanceChanged!;

    act(() => onInstanceChanged('/cf/a'));
    expect(bridge.callsOf('scan_instance_cmd').map((call) => call.args)).toEqual([
      { path: '/cf/a', includeDisabled: false },
      { path: '/cf/a', includeDisabled: false },
    ]);
    expect(lastUpdate().instanceLoading).toBe(true);
    const rescanned = instanceInfo('A', '/cf/a', 4);
    await act(async () => {
      bridge.pending('scan_instance_cmd')[0]!.resolve(scanReport(rescanned));
    });
    expect(lastUpdate()).toMatchObject({ instance: rescanned, instanceLoading: false });

    // A folder that is no longer selected is not scanned for it; the callback stays the same.
    act(() => onInstanceChanged('/cf/elsewhere'));
    expect(bridge.callsOf('scan_instance_cmd')).toHaveLength(2);
    expect(lastUpdate().onInstanceChanged).toBe(onInstanceChanged);
  });

  it('starts a fresh server panel each time its tab becomes active and keeps the shared choice', async () => {
    bridge.respond('list_instances_cmd', []);
    bridge.respond('plugin:dialog|open', '/p');
    bridge.respond('scan_instance_cmd', scanReport(instanceInfo('P', '/p', 1)));
    render(<AppShell />);
    await flush();
    fireEvent.click(screen.getByRole('button', { name: 'Browse\u2026' }));
    await flush();
    fireEvent.click(screen.getByRole('checkbox', { name: 'Include disabled mods' }));
    await flush();

    const serverTab = screen.getByRole('tab', { name: 'Create server' });
    fireEvent.click(serverTab);
    expect(serverTab.className).toBe('workflow-tab workflow-tab-active');
    fireEvent.click(serverTab);
    expect(seen.serverMounts).toBe(1);
    expect(lastServer()).toMatchObject({ instancePath: '/p', includeDisabled: true });
    expect(lastServer().instance?.name).toBe('P');

    fireEvent.click(screen.getByRole('tab', { name: 'Update modpack' }));
    expect(screen.queryByTestId('server-panel')).toBeNull();
    fireEvent.click(screen.getByRole('tab', { name: 'Create server' }));
    expect(seen.serverMounts).toBe(2);
    expect((screen.getByRole('checkbox', { name: 'Include disabled mods' }) as HTMLInputElement).checked).toBe(true);
    expect(bridge.callsOf('scan_instance_cmd')).toHaveLength(2);
  });

  it('shows the update dialog once per start and the settings panel on request', async () => {
    bridge.respond('list_instances_cmd', []);
    bridge.respond('plugin:app|version', '2.0.0');
    render(<AppShell />);
    await flush();
    await flush();
    expect(seen.dialog[0]).toMatchObject({ autoStart: true });
    expect((seen.dialog[0] as AppUpdateDialogProps).open ?? true).toBe(true);
    fireEvent.click(screen.getByRole('button', { name: 'Later' }));
    expect(screen.queryByRole('button', { name: 'Later' })).toBeNull();

    const settings = screen.getByRole('button', { name: 'Settings' });
    fireEvent.click(settings);
    expect((seen.settings.at(-1) as SettingsPanelProps).appVersion).toBe('2.0.0');
    fireEvent.click(settings);
    expect(screen.queryByRole('button', { name: 'Close' })).toBeNull();
    fireEvent.click(settings);
    fireEvent.click(screen.getByRole('button', { name: 'Close' }));
    expect(screen.queryByRole('button', { name: 'Close' })).toBeNull();
    expect(screen.queryByRole('button', { name: 'Later' })).toBeNull();

    // The settings panel sits above the banner and the main area, in the page flow.
    fireEvent.click(settings);
    const closeButton = screen.getByRole('button', { name: 'Close' });
    const main = document.querySelector('.app-main') as HTMLElement;
    expect(closeButton.compareDocumentPosition(main) & Node.DOCUMENT_POSITION_FOLLOWING).toBeTruthy();
  });
});
