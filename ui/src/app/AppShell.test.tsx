import { act, fireEvent, render, screen, waitFor, within } from '@testing-library/react';
import { afterEach, beforeEach, describe, expect, it, vi } from 'vitest';
import { AppShell } from './AppShell';
import { lastInstanceKey } from './lastInstance';
import { installFakeBridge, type FakeBridge } from '../test/fakeBridge';
import { flush } from '../test/flush';
import sheet from '../styles.css?raw';
import { instanceInfo, scanReport, summary } from '../test/fixtures';

let bridge: FakeBridge;

beforeEach(() => {
  window.localStorage.clear();
  bridge = installFakeBridge();
});
afterEach(() => {
  bridge.uninstall();
  window.localStorage.clear();
});


async function renderShell() {
  const view = render(<AppShell />);
  await flush();
  return view;
}

const modpackList = () => screen.getByRole('combobox', { name: 'Installed modpacks' }) as HTMLSelectElement;
const folderField = () => screen.getByLabelText('Or choose a folder') as HTMLInputElement;
const card = (container: HTMLElement) => container.querySelector('.instance-card') as HTMLElement;
const scans = () => bridge.callsOf('scan_instance_cmd').map((call) => call.args);
const banner = () => screen.queryByRole('alert');

function choose(path: string) {
  fireEvent.change(modpackList(), { target: { value: path } });
}

// Picks any folder through the native folder dialog, as a user browsing to it would.
async function pickFolder(path: string) {
  bridge.respond('plugin:dialog|open', path);
  fireEvent.click(screen.getByRole('button', { name: 'Browse\u2026' }));
  await flush();
}

async function answerScan(index: number, reply: { resolve?: unknown; reject?: unknown }) {
  const call = bridge.pending('scan_instance_cmd').find((pending) => pending === allScans()[index]);
  if (!call) throw new Error(`scan ${index} is not pending`);
  await act(async () => {
    if ('reject' in reply) call.reject(reply.reject);
    else call.resolve(reply.resolve);
    await Promise.resolve();
  });
}

// Every scan call recorded, pending or settled, in call order.
const pendingLog: ReturnType<FakeBridge['pending']> = [];
function allScans() {
  for (const call of bridge.pending('scan_instance_cmd')) if (!pendingLog.includes(call)) pendingLog.push(call);
  return pendingLog;
}
beforeEach(() => {
  pendingLog.length = 0;
});

describe('AppShell on a first start', () => {
  it('shows the header, the empty choice and the empty card, and scans nothing', async () => {
    bridge.respond('list_instances_cmd', []);
    const { container } = await renderShell();

    expect(container.querySelector('.eyebrow')?.textContent).toBe('Orvane');
    expect(screen.getByRole('heading', { level: 1 }).textContent).toBe('KIV');
    expect(container.querySelector('.tagline')?.textContent).toBe('Update \u00b7 Create \u00b7 Repair');
    expect(screen.getByLabelText('App version').textContent).toBe('v1.8.8');
    expect(screen.getByRole('button', { name: 'Settings' }).className).toBe('btn btn-secondary btn-small');

    const tabs = within(screen.getByRole('tablist', { name: 'Main workflows' })).getAllByRole('tab');
    expect(tabs.map((tab) => [tab.textContent, tab.className])).toEqual([
      ['Update modpack', 'workflow-tab workflow-tab-active'],
      ['Create server', 'workflow-tab'],
    ]);

    expect(screen.getByRole('heading', { level: 2, name: 'Your modpack' }).textContent).toBe('Your modpack');
    expect(container.querySelector('.instance-picker .panel-subtitle')?.textContent).toBe(
      'Choose a CurseForge instance or browse to any folder that contains your mods. Works with AT Launcher and other launchers too.',
    );
    expect(modpackList().id).toBe('instance-select');
    expect(modpackList().className).toBe('instance-select');
    expect(modpackList().value).toBe('');
    expect(modpackList().selectedOptions[0]?.textContent).toBe('Select a modpack\u2026');
    expect(folderField().value).toBe('');
    expect(folderField().placeholder).toBe('No folder selected');
    expect(screen.getByText('Pick the instance folder \u2014 the one that contains a mods folder.').className).toBe(
      'hint-text',
    );
    expect(card(container).className).toBe('instance-card instance-card-empty');
    expect(card(container).textContent).toBe('Select your modpack to get started.');
    const toggle = screen.getByRole('checkbox', { name: 'Include disabled mods' }) as HTMLInputElement;
    expect(toggle.checked).toBe(false);
    expect(toggle.closest('label')?.className).toBe('checkbox-label include-disabled-toggle');

    // The start-up update dialog makes its own check; the screen's first request is the instance list.
    expect(bridge.calls.filter((call) => call.cmd !== 'check_app_update_cmd')[0]?.cmd).toBe('list_instances_cmd');
    expect(scans()).toEqual([]);
    expect(window.localStorage.getItem(lastInstanceKey)).toBeNull();
    expect(banner()).toBeNull();
  });

  it.each([
    { name: 'the version reply replaces the fallback', script: (b: FakeBridge) => b.respond('plugin:app|version', '1.9.0'), shown: 'v1.9.0' },
    { name: 'a failed version query keeps v1.8.8 silently', script: (b: FakeBridge) => b.fail('plugin:app|version', 'Command plugin:app|version not allowed by ACL'), shown: 'v1.8.8' },
  ])('$name', async ({ script, shown }) => {
    script(bridge);
    bridge.respond('list_instances_cmd', []);
    await renderShell();
    await waitFor(() => expect(bridge.callsOf('plugin:app|version')).toHaveLength(1));
    await flush();
    expect(screen.getByLabelText('App version').textContent).toBe(shown);
    expect(bridge.callsOf('plugin:app|version')[0]!.args).toEqual({});
    expect(banner()).toBeNull();
  });
});

describe('AppShell with a remembered folder', () => {
  it('scans a stored listed folder at start and shows its option once the list arrives', async () => {
    window.localStorage.setItem(lastInstanceKey, '/cf/Cozy Farm');
    const { container } = await renderShell();

    expect(scans()).toEqual([{ path: '/cf/Cozy Farm', includeDisabled: false }]);
    expect(modpackList().value).toBe('');
    expect(folderField().value).toBe('/cf/Cozy Farm');
    expect(card(container).textContent).toBe('Loading modpack info\u2026');
    expect(card(container).className).toBe('instance-card instance-card-loading');

    await act(async () => {
      bridge.pending('list_instances_cmd')[0]!.resolve([summary('Alpha', '/cf/Alpha'), summary('Cozy Farm', '/cf/Cozy Farm')]);
    });
    expect(modpackList().value).toBe('/cf/Cozy Farm');
    expect(Array.from(modpackList().options).map((option) => option.textContent)).toEqual([
      'Select a modpack\u2026',
      'Alpha (curseforge)',
      'Cozy Farm (curseforge)',
    ]);

    await answerScan(0, { resolve: scanReport(instanceInfo('Cozy Farm', '/cf/Cozy Farm', 212)) });
    expect(card(container).querySelector('.instance-card-name')?.textContent).toBe('Cozy Farm');
    expect(card(container).querySelector('.instance-card-meta')?.textContent).toBe(
      'Minecraft 1.20.1 \u00b7 Fabric 0.15.11 \u00b7 212 mods',
    );
    expect(card(container).querySelector('summary')?.textContent).toBe('Folder location');
    expect((card(container).querySelector('details') as HTMLDetailsElement).open).toBe(false);
    expect(card(container).querySelector('code.instance-card-path')?.textContent).toBe('/cf/Cozy Farm');
    expect(window.localStorage.getItem(lastInstanceKey)).toBe('/cf/Cozy Farm');
  });

  it('keeps a stored folder that is not listed in the field while the list shows its placeholder', async () => {
    window.localStorage.setItem(lastInstanceKey, '/elsewhere/pack');
    bridge.respond('list_instances_cmd', [summary('Alpha', '/cf/Alpha')]);
    await renderShell();
    expect(modpackList().value).toBe('');
    expect(folderField().value).toBe('/elsewhere/pack');
    expect(scans()).toEqual([{ path: '/elsewhere/pack', includeDisabled: false }]);
  });

  it('shows a failed scan of a vanished folder in the banner and keeps the folder selected and stored', async () => {
    window.localStorage.setItem(lastInstanceKey, '/gone');
    bridge.respond('list_instances_cmd', []);
    bridge.fail('scan_instance_cmd', 'Invalid instance: /gone has no mods folder');
    const { container } = await renderShell();
    expect(banner()?.querySelector('p')?.textContent).toBe('Invalid instance: /gone has no mods folder');
    expect(card(container).textContent).toBe('Select your modpack to get started.');
    expect(folderField().value).toBe('/gone');
    expect(window.localStorage.getItem(lastInstanceKey)).toBe('/gone');
    expect(scans()).toHaveLength(1);
  });

  it('starts with no folder when local storage cannot be read, and ignores a store that refuses writes', async () => {
    const getItem = vi.spyOn(Storage.prototype, 'getItem').mockImplementation(() => {
      throw new Error('SecurityError');
    });
    const setItem = vi.spyOn(Storage.prototype, 'setItem').mockImplementation(() => {
      throw new Error('QuotaExceededError');
    });
    bridge.respond('list_instances_cmd', [summary('Alpha', '/cf/Alpha')]);
    bridge.respond('scan_instance_cmd', scanReport(instanceInfo('Alpha', '/cf/Alpha', 3)));
    const { container } = await renderShell();
    expect(folderField().value).toBe('');
    choose('/cf/Alpha');
    await flush();
    expect(card(container).querySelector('.instance-card-name')?.textContent).toBe('Alpha');
    expect(banner()).toBeNull();
    expect(getItem).toHaveBeenCalled();
    expect(setItem).toHaveBeenCalledWith(lastInstanceKey, '/cf/Alpha');
  });
});

describe('AppShell scanning', () => {
  it('shows only the newest folder\u2019s instance when answers arrive out of order', async () => {
    bridge.respond('list_instances_cmd', [summary('A', '/a'), summary('B', '/b')]);
    const { container } = await renderShell();
    choose('/a');
    allScans();
    choose('/b');
    allScans();
    expect(scans()).toEqual([
      { path: '/a', includeDisabled: false },
      { path: '/b', includeDisabled: false },
    ]);

    // A ends first: its end must not end B's loading state.
    await answerScan(0, { resolve: scanReport(instanceInfo('A', '/a', 1)) });
    expect(card(container).textContent).toBe('Loading modpack info\u2026');
    await answerScan(1, { resolve: scanReport(instanceInfo('B', '/b', 2)) });
    expect(card(container).querySelector('.instance-card-name')?.textContent).toBe('B');
    expect(window.localStorage.getItem(lastInstanceKey)).toBe('/b');
  });

  it('drops a stale answer that arrives after the current one, and a stale failure too', async () => {
    bridge.respond('list_instances_cmd', [summary('A', '/a'), summary('B', '/b'), summary('C', '/c')]);
    const { container } = await renderShell();
    choose('/a');
    allScans();
    choose('/b');
    allScans();
    await answerScan(1, { resolve: scanReport(instanceInfo('B', '/b', 2)) });
    await answerScan(0, { resolve: scanReport(instanceInfo('A', '/a', 1)) });
    expect(card(container).querySelector('.instance-card-name')?.textContent).toBe('B');

    choose('/c');
    allScans();
    choose('/b');
    allScans();
    await answerScan(2, { reject: 'IO error: /c vanished' });
    expect(banner()).toBeNull();
    expect(card(container).textContent).toBe('Loading modpack info\u2026');
  });

  it('choosing "Select a modpack…" during a scan clears the card at once, forgets the folder and calls nothing', async () => {
    window.localStorage.setItem(lastInstanceKey, '/a');
    bridge.respond('list_instances_cmd', [summary('A', '/a')]);
    const { container } = await renderShell();
    allScans();
    const callsBefore = bridge.calls.length;
    choose('');
    expect(card(container).textContent).toBe('Select your modpack to get started.');
    expect(window.localStorage.getItem(lastInstanceKey)).toBeNull();
    await answerScan(0, { resolve: scanReport(instanceInfo('A', '/a', 1)) });
    expect(card(container).textContent).toBe('Select your modpack to get started.');
    expect(bridge.calls.length).toBe(callsBefore);
  });

  it('scans again when the toggle changes, shows the loading form meanwhile, and follows the new count', async () => {
    window.localStorage.setItem(lastInstanceKey, '/a');
    bridge.respond('list_instances_cmd', [summary('A', '/a')]);
    const { container } = await renderShell();
    await answerScan(0, { resolve: scanReport(instanceInfo('A', '/a', 1)) });
    expect(card(container).querySelector('.instance-card-meta')?.textContent).toBe(
      'Minecraft 1.20.1 \u00b7 Fabric 0.15.11 \u00b7 1 mods',
    );

    fireEvent.click(screen.getByRole('checkbox', { name: 'Include disabled mods' }));
    allScans();
    expect(scans()).toEqual([
      { path: '/a', includeDisabled: false },
      { path: '/a', includeDisabled: true },
    ]);
    expect(card(container).textContent).toBe('Loading modpack info\u2026');
    await answerScan(1, { resolve: scanReport(instanceInfo('A', '/a', 4)) });
    expect(card(container).querySelector('.instance-card-meta')?.textContent).toBe(
      'Minecraft 1.20.1 \u00b7 Fabric 0.15.11 \u00b7 4 mods',
    );
  });

  it('starts no scan when the folder already selected is chosen again from the list or the dialog', async () => {
    window.localStorage.setItem(lastInstanceKey, '/a');
    bridge.respond('list_instances_cmd', [summary('A', '/a')]);
    bridge.respond('scan_instance_cmd', scanReport(instanceInfo('A', '/a', 1)));
    bridge.respond('plugin:dialog|open', '/a');
    await renderShell();
    choose('/a');
    fireEvent.click(screen.getByRole('button', { name: 'Browse\u2026' }));
    await flush();
    expect(bridge.callsOf('plugin:dialog|open')[0]!.args).toEqual({
      options: { directory: true, multiple: false, title: 'Or choose a folder' },
    });
    expect(scans()).toHaveLength(1);
  });

  it('a folder picked in the dialog that equals a listed path shows that option and is scanned', async () => {
    bridge.respond('list_instances_cmd', [summary('A', '/cf/A')]);
    bridge.respond('plugin:dialog|open', '/cf/A');
    bridge.respond('scan_instance_cmd', scanReport(instanceInfo('A', '/cf/A', 1)));
    await renderShell();
    fireEvent.click(folderField());
    await flush();
    expect(modpackList().value).toBe('/cf/A');
    expect(folderField().value).toBe('/cf/A');
    expect(scans()).toEqual([{ path: '/cf/A', includeDisabled: false }]);
    expect(window.localStorage.getItem(lastInstanceKey)).toBe('/cf/A');
  });

  it('a cancelled folder dialog changes nothing', async () => {
    bridge.respond('list_instances_cmd', []);
    bridge.respond('plugin:dialog|open', null);
    await renderShell();
    fireEvent.click(screen.getByRole('button', { name: 'Browse\u2026' }));
    await flush();
    expect(folderField().value).toBe('');
    expect(scans()).toEqual([]);
  });
});

describe('AppShell error banner', () => {
  it('shows a failed instance list and keeps the folder picker working', async () => {
    bridge.fail('list_instances_cmd', 'IO error: Permission denied (os error 13)');
    bridge.respond('plugin:dialog|open', '/picked');
    await renderShell();
    expect(banner()?.className).toBe('error-banner');
    expect(banner()?.querySelector('p')?.textContent).toBe('IO error: Permission denied (os error 13)');
    expect(Array.from(modpackList().options).map((option) => option.textContent)).toEqual(['Select a modpack\u2026']);
    fireEvent.click(screen.getByRole('button', { name: 'Browse\u2026' }));
    await flush();
    expect(scans()).toEqual([{ path: '/picked', includeDisabled: false }]);
  });

  it('holds one text at a time: the newer replaces the older, Dismiss hides it, success does not', async () => {
    bridge.fail('list_instances_cmd', 'first failure');
    await renderShell();
    await pickFolder('/x');
    allScans();
    await answerScan(0, { reject: 'second failure' });
    expect(screen.getAllByRole('alert')).toHaveLength(1);
    expect(banner()?.querySelector('p')?.textContent).toBe('second failure');

    await pickFolder('/y');
    allScans();
    await answerScan(1, { resolve: scanReport(instanceInfo('Y', '/y', 1)) });
    expect(banner()?.querySelector('p')?.textContent).toBe('second failure');

    const dismiss = within(banner()!).getByRole('button', { name: 'Dismiss' });
    expect(dismiss.className).toBe('btn btn-secondary btn-small');
    fireEvent.click(dismiss);
    expect(banner()).toBeNull();

    await pickFolder('/z');
    allScans();
    await answerScan(2, { reject: 'third failure' });
    expect(banner()?.querySelector('p')?.textContent).toBe('third failure');
  });
});

describe('AppShell keeps its banners in view without moving the page', () => {
  // The test engine lays nothing out and has no scrolling of its own; the style sheet is read so
  // that the bar's placement can be read back.
  let scrolled: { element: Element; options: unknown }[];
  let style: HTMLStyleElement;
  beforeEach(() => {
    scrolled = [];
    Element.prototype.scrollIntoView = function scrollIntoView(this: Element, options?: unknown) {
      scrolled.push({ element: this, options });
    };
    style = document.createElement('style');
    style.textContent = sheet;
    document.head.append(style);
  });
  afterEach(() => {
    delete (Element.prototype as Partial<Element>).scrollIntoView;
    style.remove();
  });

  // The banner's place: the status bar, outside the content that scrolls and after it, so it is in
  // view at any scroll position; it takes room of its own in the window (not laid over the
  // content), and no banner in it lets the pointer through.
  function expectInStatusBar(container: HTMLElement, element: Element) {
    const bar = element.closest('.status-bar') as HTMLElement | null;
    expect(bar).not.toBeNull();
    const content = container.querySelector('.app-view') as HTMLElement;
    expect(content.contains(container.querySelector('.app-main'))).toBe(true);
    expect(content.contains(bar)).toBe(false);
    expect(content.compareDocumentPosition(bar!)).toBe(Node.DOCUMENT_POSITION_FOLLOWING);
    expect(getComputedStyle(content).overflowY).toBe('auto');
    expect(getComputedStyle(bar!.parentElement!).display).toBe('flex');
    for (let node: Element | null = element; node && node !== bar!.parentElement; node = node.parentElement) {
      const look = getComputedStyle(node);
      expect(['static', '']).toContain(look.position);
      expect(look.pointerEvents).not.toBe('none');
    }
  }

  it('shows every failure in the status bar, scrolls nothing, and announces each as a new alert', async () => {
    bridge.respond('list_instances_cmd', []);
    const { container } = await renderShell();

    await pickFolder('/x');
    allScans();
    await answerScan(0, { reject: 'Invalid instance: /x has no mods folder' });
    const first = banner()!;
    expectInStatusBar(container, first);

    // The same failure once more: a new alert, in the same place.
    await pickFolder('/y');
    allScans();
    await answerScan(1, { reject: 'Invalid instance: /x has no mods folder' });
    const second = banner()!;
    expect(second).not.toBe(first);
    expect(first.isConnected).toBe(false);
    expect(second.getAttribute('role')).toBe('alert');
    expect(second.querySelector('p')?.textContent).toBe('Invalid instance: /x has no mods folder');
    expectInStatusBar(container, second);

    fireEvent.click(within(second).getByRole('button', { name: 'Dismiss' }));
    expect(banner()).toBeNull();
    expect(scrolled).toEqual([]);
  });

  it("shows the working banners of the panel in the same bar, below the error banner, not in the panel", async () => {
    window.localStorage.setItem(lastInstanceKey, '/a');
    bridge.fail('list_instances_cmd', 'IO error: no instances folder');
    bridge.respond('scan_instance_cmd', scanReport(instanceInfo('A', '/a', 1)));
    const { container } = await renderShell();
    fireEvent.click(screen.getByRole('tab', { name: 'Create server' }));
    // The dry run starts after its pause and is left running.
    await waitFor(() => expect(bridge.pending('generate_server_cmd')).toHaveLength(1));
    const working = screen.getByRole('status');
    expect(working.textContent).toBe('Previewing server\u2026');
    expect(working.closest('.panel')).toBeNull();
    expectInStatusBar(container, working);
    const bar = container.querySelector('.status-bar')!;
    expect(Array.from(bar.querySelectorAll('.error-banner, .loading-banner'), (item) => item.textContent)).toEqual([
      'IO error: no instances folderDismiss',
      'Previewing server\u2026',
    ]);
    expect(scrolled).toEqual([]);
  });
});

describe('AppShell shows outside texts as text', () => {
  const hostile = '<img src=x onerror="window.__pwned=1"><b>bold</b>';

  it('never turns names, paths or error texts into markup', async () => {
    window.localStorage.setItem(lastInstanceKey, `/cf/${hostile}`);
    bridge.respond('list_instances_cmd', [summary(hostile, `/cf/${hostile}`)]);
    const scanned = instanceInfo(hostile, `/cf/${hostile}`, 1, hostile);
    scanned.minecraft_version = '<i>1.20</i>';
    scanned.loader.version = '<script>0</script>';
    bridge.respond('scan_instance_cmd', scanReport(scanned));
    const { container } = await renderShell();
    expect(card(container).querySelector('.instance-card-name')?.textContent).toBe(hostile);
    expect(card(container).querySelector('.instance-card-meta')?.textContent).toBe(
      'Minecraft <i>1.20</i> \u00b7 Unknown loader <script>0</script> \u00b7 1 mods',
    );
    expect(card(container).querySelector('code')?.textContent).toBe(`/cf/${hostile}`);
    expect(modpackList().options[1]?.textContent).toBe(`${hostile} (curseforge)`);

    bridge.fail('scan_instance_cmd', hostile);
    await pickFolder('/bad');
    expect(banner()?.querySelector('p')?.textContent).toBe(hostile);
    expect(container.querySelectorAll('img, b, i, script')).toHaveLength(0);
    expect((window as unknown as { __pwned?: number }).__pwned).toBeUndefined();
  });

  it('shows a failure text with markup in the banner as it arrives', async () => {
    bridge.fail('list_instances_cmd', `IO error: ${hostile}\nsecond line`);
    const { container } = await renderShell();
    expect(banner()?.querySelector('p')?.textContent).toBe(`IO error: ${hostile}\nsecond line`);
    expect(container.querySelectorAll('img, b')).toHaveLength(0);
  });
});
