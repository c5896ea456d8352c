import { act, fireEvent, render, screen } from '@testing-library/react';
import { describe, expect, it, vi } from 'vitest';
import { CreateServerPanel, javaMajorFor, type CreateServerPanelProps } from './CreateServerPanel';
import { advance, answer as answerCall, banners, settle, type Answer } from '../../test/answers';
import { fakeBridgeForEachTest } from '../../test/fakeBridge';
import { fakeLayout } from '../../test/layout';
import { instanceInfo, mod } from '../../test/fixtures';
import type { InstanceInfo, ModInfo, ServerGenResult } from '../../lib/types';

const bridge = fakeBridgeForEachTest({ fakeTimers: true });

const folder = '/home/me/curseforge/Instances/Cozy Farm';

function fabricInstance(name = 'Cozy Farm', minecraft = '1.20.1'): InstanceInfo {
  return { ...instanceInfo(name, folder, 4), minecraft_version: minecraft };
}

function planOf(excluded: ModInfo[], included = 120, java = 17, dryRun = true): ServerGenResult {
  return {
    output_path: '/home/me/Projects/cozy-farm-server',
    manifest: {
      generator_version: '1.8.8',
      generated_at: 'unix:1700000000',
      source_instance: { name: 'Cozy Farm', path: folder, loader: 'fabric', minecraft_version: '1.20.1' },
      mods_included: included,
      mods_excluded: excluded,
      configs_copied: 12,
      world_source: null,
      settings: { port: 25565, ram_min_mb: 6144, ram_max_mb: 8192, motd: 'Cozy Farm' },
    },
    mods_copied: included,
    warnings: ['never shown'],
    dry_run: dryRun,
    required_java_major: java,
  };
}

function renderPanel(props: Partial<CreateServerPanelProps> = {}) {
  const onError = vi.fn<(text: string) => void>();
  const all: CreateServerPanelProps = {
    instancePath: folder,
    instance: fabricInstance(),
    includeDisabled: false,
    onError,
    ...props,
  };
  const view = render(<CreateServerPanel {...all} />);
  const rerender = (next: Partial<CreateServerPanelProps>) => {
    Object.assign(all, next);
    view.rerender(<CreateServerPanel {...all} />);
  };
  return { ...view, onError, rerender };
}

const answer = (cmd: string, reply: Answer, index = 0) => answerCall(bridge, cmd, reply, index);

const dryRuns = () => bridge.callsOf('generate_server_cmd').filter((call) => call.args.dryRun === true).map((call) => call.args);
const generations = () => bridge.callsOf('generate_server_cmd').filter((call) => call.args.dryRun === false).map((call) => call.args);
const field = (id: string) => document.getElementById(id) as HTMLInputElement;
const javaHint = () => screen.getByText(/^You'll need Java/).textContent;
const createButton = () => screen.getByRole('button', { name: 'Create server' }) as HTMLButtonElement;

const dryRunArgs = (extra: Record<string, unknown> = {}) => ({
  path: folder,
  output: null,
  port: 25565,
  ramMinMb: 6144,
  ramMaxMb: 8192,
  motd: 'Cozy Farm',
  worldSave: null,
  replaceWorld: false,
  dryRun: true,
  includeDisabled: false,
  ...extra,
});

describe('CreateServerPanel without a Fabric instance', () => {
  it('with no folder selected shows only the heading, the subtitle and the hint, and calls nothing', () => {
    const { container } = renderPanel({ instancePath: '', instance: undefined });
    expect(container.firstElementChild?.className).toBe('panel');
    expect(Array.from(container.querySelectorAll('.panel > *')).map((element) => [element.tagName, element.className, element.textContent])).toEqual([
      ['H2', '', 'Create server'],
      [
        'P',
        'panel-subtitle',
        'Create a dedicated server from your modpack \u2014 mods that only work on your PC (shaders, minimaps, etc.) are left out automatically.',
      ],
      ['P', 'hint-text', 'Select a modpack above to preview and create a server.'],
    ]);
    advance(2000);
    expect(bridge.calls).toEqual([]);
  });

  it.each([
    { loader: 'forge', label: 'Forge' },
    { loader: 'quilt', label: 'Quilt' },
    { loader: 'neoforge', label: 'NeoForge' },
    { loader: 'unknown', label: 'Unknown loader' },
  ])('a $loader instance gets the callout and no form, while the dry run still runs', async ({ loader, label }) => {
    const { container } = renderPanel({ instance: instanceInfo('Pack', folder, 2, loader) });
    const callout = container.querySelector('.warning-callout') as HTMLElement;
    expect(callout.tagName).toBe('P');
    expect(callout.textContent).toBe(`Server creation for ${label} isn't supported yet. Your pack needs to be Fabric for now.`);
    expect(container.querySelector('.form-grid')).toBeNull();
    expect(screen.queryByRole('button', { name: 'Create server' })).toBeNull();
    advance(500);
    expect(banners(container)).toEqual(['Previewing server\u2026']);
    await answer('generate_server_cmd', { resolve: planOf([]) });
    expect(container.querySelector('.summary-card')).toBeNull();
  });
});

describe('CreateServerPanel with a Fabric instance', () => {
  it('shows the form with its defaults, dry-runs 500 ms later and then shows the plan', async () => {
    const { container } = renderPanel();
    expect(bridge.callsOf('list_saves_cmd').map((call) => call.args)).toEqual([{ path: folder }]);
    const grid = container.querySelector('.form-grid') as HTMLElement;
    expect(screen.getByLabelText('Save server to')).toHaveProperty('value', '');
    expect(grid.querySelector('.path-picker .hint-text')?.textContent).toBe('Leave empty to pick when you create the server.');
    expect(Array.from(grid.querySelectorAll('.field-label')).map((label) => label.textContent)).toEqual([
      'Save server to',
      'Server name',
      'Port',
      'Memory (GB)',
      'World',
    ]);
    const inputs = [field('server-motd'), field('server-port'), field('server-ram')];
    expect(inputs.map((input) => [input.className, input.type, input.value, input.min, input.max])).toEqual([
      ['text-input', 'text', 'Cozy Farm', '', ''],
      ['text-input', 'number', '25565', '1', '65535'],
      ['text-input', 'number', '8', '4', '32'],
    ]);
    expect(screen.getByLabelText('Server name')).toBe(field('server-motd'));
    const radios = screen.getAllByRole('radio') as HTMLInputElement[];
    expect(radios.map((radio) => [radio.closest('label')?.textContent, radio.name, radio.checked])).toEqual([
      ['Start fresh', 'world-mode', true],
      ['Copy my singleplayer world', 'world-mode', false],
    ]);
    expect(radios[0]!.closest('.radio-group')).not.toBeNull();
    expect(radios[0]!.closest('label')?.className).toBe('checkbox-label');
    expect(javaHint()).toBe("You'll need Java 17 installed to run the server.");
    expect(
      Array.from(container.querySelectorAll('.picker-actions button')).map((button) => [button.textContent, button.className]),
    ).toEqual([
      ['Choose folder', 'btn btn-secondary'],
      ['Create server', 'btn btn-primary'],
    ]);

    advance(499);
    expect(dryRuns()).toEqual([]);
    advance(1);
    expect(dryRuns()).toEqual([dryRunArgs()]);
    expect(banners(container)).toEqual(['Previewing server\u2026']);
    expect(createButton().disabled).toBe(true);

    await answer('generate_server_cmd', { resolve: planOf([mod('sodium'), { ...mod('xaero'), display_name: 'Xaero\u2019s Minimap' }], 118, 21) });
    expect(banners(container)).toEqual([]);
    const card = container.querySelector('.summary-card') as HTMLElement;
    expect(card.querySelector('.summary-card-title')?.textContent).toBe('Server preview');
    expect(card.querySelector('.summary-card-body > p')?.textContent).toBe('118 mods on server \u00b7 2 client-only mods left out');
    expect(Array.from(card.querySelectorAll('.summary-card-body > p strong')).map((bold) => bold.textContent)).toEqual(['118', '2']);
    expect(javaHint()).toBe("You'll need Java 21 installed to run the server.");
    expect(createButton().disabled).toBe(false);
    expect(container.textContent).not.toContain('never shown');
  });

  it.each([
    { count: 60, open: false, items: 51, last: '\u2026and 10 more' },
    { count: 9, open: false, items: 9, last: 'mod8 \u2014 client only' },
    { count: 8, open: true, items: 8, last: 'mod7 \u2014 client only' },
  ])('lists $count left-out mods (open at first: $open)', async ({ count, open, items, last }) => {
    const { container } = renderPanel();
    advance(500);
    await answer('generate_server_cmd', { resolve: planOf(Array.from({ length: count }, (_, index) => mod(`mod${index}`))) });
    const details = container.querySelector('.summary-card details') as HTMLDetailsElement;
    expect([details.querySelector('summary')?.textContent, details.open]).toEqual([`Left out (${count})`, open]);
    const list = details.querySelector('ul') as HTMLElement;
    expect(list.className).toBe('plain-list mod-exclude-list');
    const entries = Array.from(list.querySelectorAll('li'));
    expect(entries).toHaveLength(items);
    expect(entries.at(-1)?.textContent).toBe(last);
    if (count > 50) expect(entries.at(-1)?.className).toBe('hint-text');
    expect(entries[0]!.querySelector('strong')?.textContent).toBe('mod0');
    expect(entries[0]!.querySelector('span.hint-text')?.textContent).toBe(' \u2014 client only');
  });

  it('lists a left-out mod without display name by its id, and shows no list when none is left out', async () => {
    const { container } = renderPanel();
    advance(500);
    await answer('generate_server_cmd', { resolve: planOf([{ ...mod('iris'), display_name: '' }]) });
    expect(container.querySelector('.mod-exclude-list strong')?.textContent).toBe('iris');
    fireEvent.change(field('server-port'), { target: { value: '25570' } });
    advance(500);
    await answer('generate_server_cmd', { resolve: planOf([]) });
    expect(container.querySelector('.summary-card details')).toBeNull();
    expect(container.querySelector('.summary-card-body > p')?.textContent).toBe('120 mods on server \u00b7 0 client-only mods left out');
  });

  it.each([
    { name: 'an emptied port field', id: 'server-port', typed: '', args: { port: 25565 } },
    { name: 'port 0', id: 'server-port', typed: '0', args: { port: 25565 } },
    { name: 'port 1', id: 'server-port', typed: '1', args: { port: 1 } },
    { name: 'port 30000', id: 'server-port', typed: '30000', args: { port: 30000 } },
    { name: 'port 65535', id: 'server-port', typed: '65535', args: { port: 65535 } },
    { name: 'an emptied memory field', id: 'server-ram', typed: '', args: { ramMinMb: 6144, ramMaxMb: 8192 } },
    { name: 'memory 0', id: 'server-ram', typed: '0', args: { ramMinMb: 6144, ramMaxMb: 8192 } },
    { name: 'memory 16', id: 'server-ram', typed: '16', args: { ramMinMb: 14336, ramMaxMb: 16384 } },
    { name: 'memory 32', id: 'server-ram', typed: '32', args: { ramMinMb: 30720, ramMaxMb: 32768 } },
    { name: 'memory 4', id: 'server-ram', typed: '4', args: { ramMinMb: 2048, ramMaxMb: 4096 } },
    { name: 'memory 5', id: 'server-ram', typed: '5', args: { ramMinMb: 3072, ramMaxMb: 5120 } },
    { name: 'memory 3, the minimum held at 2 GB', id: 'server-ram', typed: '3', args: { ramMinMb: 2048, ramMaxMb: 3072 } },
    { name: 'memory 2', id: 'server-ram', typed: '2', args: { ramMinMb: 2048, ramMaxMb: 2048 } },
    { name: 'memory 1, the minimum held to the maximum', id: 'server-ram', typed: '1', args: { ramMinMb: 1024, ramMaxMb: 1024 } },
    { name: 'memory 6.5', id: 'server-ram', typed: '6.5', args: { ramMinMb: 4608, ramMaxMb: 6656 } },
    { name: 'memory 0.5', id: 'server-ram', typed: '0.5', args: { ramMinMb: 512, ramMaxMb: 512 } },
  ])('$name shows what was typed and sends its value in the dry run', ({ id, typed, args }) => {
    const { container } = renderPanel();
    fireEvent.change(field(id), { target: { value: typed } });
    expect(field(id).value).toBe(typed);
    expect(container.querySelector('.form-grid .error-text')).toBeNull();
    advance(500);
    expect(dryRuns()).toEqual([dryRunArgs(args)]);
    expect(createButton().disabled).toBe(true); // while the dry run runs
  });

  it.each([
    { name: 'port 70000', id: 'server-port', typed: '70000', args: { port: 70000 } },
    { name: 'a negative port', id: 'server-port', typed: '-1', args: { port: -1 } },
    { name: 'a port with a fraction', id: 'server-port', typed: '25565.5', args: { port: 25565.5 } },
    { name: 'a negative memory', id: 'server-ram', typed: '-4', args: { ramMinMb: -4096, ramMaxMb: -4096 } },
    { name: 'a memory that is no whole number of MiB', id: 'server-ram', typed: '0.3', args: { ramMinMb: 307.2, ramMaxMb: 307.2 } },
    {
      name: "a memory beyond the command's range",
      id: 'server-ram',
      typed: '4194304',
      args: { ramMinMb: 4294965248, ramMaxMb: 4294967296 },
    },
  ])('$name is sent as it is, and the refusals of the dry run and the generation reach onError', async ({ id, typed, args }) => {
    const refusal = 'invalid args `x` for command `generate_server_cmd`: invalid value: integer `70000`, expected u16';
    const { container, onError } = renderPanel({ instancePath: folder });
    advance(500);
    await answer('generate_server_cmd', { resolve: planOf([]) });
    fireEvent.change(field(id), { target: { value: typed } });
    expect(field(id).value).toBe(typed);
    expect(container.querySelector('.form-grid .error-text')).toBeNull();
    advance(500);
    expect(dryRuns()[1]).toEqual(dryRunArgs(args));
    await answer('generate_server_cmd', { reject: refusal });
    expect(onError).toHaveBeenLastCalledWith(refusal);
    expect(container.querySelector('.summary-card')).toBeNull();

    // "Create server" stays enabled and sends the same values.
    expect(createButton().disabled).toBe(false);
    bridge.respond('plugin:dialog|open', '/home/me/Servers/cozy');
    fireEvent.click(createButton());
    await settle();
    expect(generations()).toEqual([
      { ...dryRunArgs(args), output: '/home/me/Servers/cozy', dryRun: false },
    ]);
    await answer('generate_server_cmd', { reject: refusal });
    expect(onError).toHaveBeenCalledTimes(2);
    expect(container.querySelector('.success-card')).toBeNull();
  });

  it('a field the engine cannot read as a number sends the default', () => {
    renderPanel();
    const port = field('server-port');
    // What a number input reports for a lone "-": an empty value with bad input.
    Object.defineProperty(port, 'validity', { configurable: true, get: () => ({ badInput: true }) });
    fireEvent.change(port, { target: { value: '' } });
    advance(500);
    expect(dryRuns()).toEqual([dryRunArgs()]);
  });

  it('folds quick edits into one dry run, drops an overtaken answer and keeps the banner until the newer one ends', async () => {
    const { container, onError } = renderPanel();
    advance(500);
    fireEvent.change(field('server-port'), { target: { value: '25566' } });
    advance(300);
    fireEvent.change(field('server-port'), { target: { value: '25567' } });
    advance(300);
    fireEvent.change(field('server-motd'), { target: { value: 'Cozy Friends' } });
    advance(499);
    expect(dryRuns()).toHaveLength(1);
    advance(1);
    expect(dryRuns()).toHaveLength(2);
    expect(dryRuns()[1]).toEqual(dryRunArgs({ port: 25567, motd: 'Cozy Friends' }));
    await answer('generate_server_cmd', { reject: 'stale failure' });
    expect(onError).not.toHaveBeenCalled();
    expect(banners(container)).toEqual(['Previewing server\u2026']);
    await answer('generate_server_cmd', { resolve: planOf([], 99) });
    expect(banners(container)).toEqual([]);
    expect(container.querySelector('.summary-card strong')?.textContent).toBe('99');
  });

  it('clearing the folder while a dry run runs removes the plan and the banner at once', async () => {
    const { container, rerender } = renderPanel();
    advance(500);
    await answer('generate_server_cmd', { resolve: planOf([]) });
    fireEvent.change(field('server-port'), { target: { value: '25570' } });
    advance(500);
    rerender({ instancePath: '', instance: undefined });
    expect(banners(container)).toEqual([]);
    expect(container.querySelector('.summary-card')).toBeNull();
    await answer('generate_server_cmd', { resolve: planOf([]) });
    expect(container.querySelector('.summary-card')).toBeNull();
  });

  it('a failed dry run goes to onError, removes the plan and falls back to the Java of the Minecraft version', async () => {
    const { container, onError } = renderPanel({ instance: fabricInstance('Cozy Farm', '1.21.1') });
    advance(500);
    await answer('generate_server_cmd', { resolve: planOf([], 100, 17) });
    expect(javaHint()).toBe("You'll need Java 17 installed to run the server.");
    fireEvent.change(field('server-ram'), { target: { value: '6' } });
    advance(500);
    await answer('generate_server_cmd', { reject: 'Failed to download the Fabric server launcher: HTTP 503' });
    expect(onError).toHaveBeenCalledWith('Failed to download the Fabric server launcher: HTTP 503');
    expect(container.querySelector('.summary-card')).toBeNull();
    expect(javaHint()).toBe("You'll need Java 21 installed to run the server.");
    expect(createButton().disabled).toBe(false);
  });

  it('a newly scanned instance arms the dry run and replaces an edited server name, unless its name is the same', () => {
    const { rerender } = renderPanel();
    fireEvent.change(field('server-motd'), { target: { value: 'My edit' } });
    rerender({ instance: fabricInstance('Cozy Farm') });
    expect(field('server-motd').value).toBe('My edit');
    advance(500);
    expect(dryRuns()).toEqual([dryRunArgs({ motd: 'My edit' })]);
    rerender({ instancePath: '/cf/Other', instance: fabricInstance('Other Pack') });
    expect(field('server-motd').value).toBe('Other Pack');
    advance(500);
    expect(dryRuns().at(-1)).toEqual(dryRunArgs({ path: '/cf/Other', motd: 'Other Pack' }));
  });

  it('starts with "My Server" when created without an instance', () => {
    const { rerender } = renderPanel({ instance: undefined });
    rerender({ instance: { ...fabricInstance(), name: '' } });
    expect(field('server-motd').value).toBe('My Server');
  });
});

describe('CreateServerPanel keeps the form in place', () => {
  it.each([
    { name: 'in view', formAt: 400, held: true },
    { name: 'out of view', formAt: 800, held: false },
  ])('holds the form $name where it is as the plan above it comes, is refused and comes back', async ({ formAt, held }) => {
    // The form stands lower by the height of the plan's card shown above it, and the page's
    // scrolling moves it up.
    let scrolledBy = 0;
    const layout = fakeLayout((element) => {
      if (!element.classList.contains('form-grid')) return { top: 0, bottom: 10 };
      const top = formAt + (document.querySelector('.summary-card') ? 120 : 0) - scrolledBy;
      return { top, bottom: top + 300 };
    });
    const scrollBy = vi.spyOn(window, 'scrollBy').mockImplementation(((_x: number, y: number) => {
      scrolledBy += y;
    }) as typeof window.scrollBy);
    try {
      renderPanel();
      const formTop = () => document.querySelector('.form-grid')!.getBoundingClientRect().top;
      advance(500);
      await answer('generate_server_cmd', { resolve: planOf([]) });
      expect(formTop()).toBe(held ? formAt : formAt + 120);
      fireEvent.change(field('server-port'), { target: { value: '70000' } });
      advance(500);
      await answer('generate_server_cmd', { reject: 'invalid args `port` for command `generate_server_cmd`' });
      expect(formTop()).toBe(formAt);
      fireEvent.change(field('server-port'), { target: { value: '30000' } });
      advance(500);
      await answer('generate_server_cmd', { resolve: planOf([]) });
      expect(formTop()).toBe(held ? formAt : formAt + 120);
      expect(scrollBy.mock.calls).toEqual(held ? [[0, 120], [0, -120], [0, 120]] : []);
      expect(layout.scrolled).toEqual([]);
    } finally {
      scrollBy.mockRestore();
      layout.restore();
    }
  });
});

describe('CreateServerPanel worlds', () => {
  const saves = [
    { folder_name: 'New World (2)', path: `${folder}/saves/New World (2)`, level_name: 'Farm Days', last_played: 'unix:1700000300' },
    { folder_name: 'Creative', path: `${folder}/saves/Creative` },
  ];

  it.each([
    { name: 'no saves', reply: { resolve: [] } },
    { name: 'a failed listing', reply: { reject: 'IO error: Access is denied. (os error 5)' } },
  ])('with $name keeps "Copy my singleplayer world" disabled and reports nothing', async ({ reply }) => {
    const { onError } = renderPanel();
    await answer('list_saves_cmd', reply);
    const migrate = screen.getByRole('radio', { name: 'Copy my singleplayer world' }) as HTMLInputElement;
    expect(migrate.disabled).toBe(true);
    expect((screen.getByRole('radio', { name: 'Start fresh' }) as HTMLInputElement).checked).toBe(true);
    expect(onError).not.toHaveBeenCalled();
  });

  it('copies the first save by default: the dry run sends it without replacing, the generation replacing', async () => {
    bridge.respond('list_saves_cmd', saves);
    renderPanel();
    await settle();
    expect(document.getElementById('server-save')).toBeNull();
    fireEvent.click(screen.getByRole('radio', { name: 'Copy my singleplayer world' }));
    const chooser = screen.getByLabelText('Which world?') as HTMLSelectElement;
    expect([chooser.id, chooser.className, chooser.value]).toEqual(['server-save', 'instance-select', 'New World (2)']);
    expect(Array.from(chooser.options).map((option) => [option.value, option.textContent])).toEqual([
      ['New World (2)', 'Farm Days'],
      ['Creative', 'Creative'],
    ]);
    advance(500);
    expect(dryRuns().at(-1)).toEqual(dryRunArgs({ worldSave: 'New World (2)', replaceWorld: false }));
    fireEvent.change(chooser, { target: { value: 'Creative' } });
    advance(500);
    expect(dryRuns().at(-1)).toEqual(dryRunArgs({ worldSave: 'Creative', replaceWorld: false }));

    await answer('generate_server_cmd', { resolve: planOf([]) }, bridge.pending('generate_server_cmd').length - 1);
    bridge.respond('plugin:dialog|open', '/srv/cozy');
    fireEvent.click(createButton());
    await settle();
    expect(generations()).toEqual([
      dryRunArgs({ output: '/srv/cozy', worldSave: 'Creative', replaceWorld: true, dryRun: false }),
    ]);
    expect((screen.getByLabelText('Save server to') as HTMLInputElement).value).toBe('/srv/cozy');
  });

  it('drops the saves of a folder no longer selected and sends no world while the new list is empty', async () => {
    const { rerender } = renderPanel();
    rerender({ instancePath: '/cf/Other', instance: fabricInstance('Other') });
    await answer('list_saves_cmd', { resolve: saves }, 0);
    expect(screen.getByRole('radio', { name: 'Copy my singleplayer world' })).toHaveProperty('disabled', true);
    await answer('list_saves_cmd', { resolve: [saves[1]] }, 0);
    fireEvent.click(screen.getByRole('radio', { name: 'Copy my singleplayer world' }));
    expect((screen.getByLabelText('Which world?') as HTMLSelectElement).value).toBe('Creative');

    rerender({ instancePath: '/cf/Third', instance: fabricInstance('Third') });
    expect(document.getElementById('server-save')).toBeNull();
    advance(500);
    expect(dryRuns().at(-1)).toEqual(dryRunArgs({ path: '/cf/Third', motd: 'Third', worldSave: null }));
  });
});

describe('CreateServerPanel generation', () => {
  it('with an empty server folder asks for one; cancelling calls nothing', async () => {
    renderPanel();
    bridge.respond('plugin:dialog|open', null);
    fireEvent.click(createButton());
    await settle();
    expect(bridge.callsOf('plugin:dialog|open').map((call) => call.args)).toEqual([
      { options: { directory: true, multiple: false, title: 'Save server to folder' } },
    ]);
    expect(generations()).toEqual([]);
  });

  it('a second press while the folder is being chosen starts no second generation', async () => {
    renderPanel();
    fireEvent.click(createButton());
    fireEvent.click(createButton());
    await settle();
    expect(bridge.callsOf('plugin:dialog|open')).toHaveLength(1);
    await answer('plugin:dialog|open', { resolve: '/srv/cozy' });
    expect(generations()).toEqual([dryRunArgs({ output: '/srv/cozy', dryRun: false })]);

    // Once the generation is done, the button starts the next one.
    const generation = bridge.pending('generate_server_cmd').find((call) => call.args.dryRun === false)!;
    await act(async () => generation.resolve({ ...planOf([], 120, 17, false), output_path: '/srv/cozy' }));
    await settle();
    expect(createButton().disabled).toBe(false);
    fireEvent.click(createButton());
    await settle();
    expect(generations()).toHaveLength(2);
  });

  it('generates into the chosen folder, disables the form meanwhile and shows the checklist card', async () => {
    const { container, rerender } = renderPanel({ includeDisabled: true });
    const output = `C:\\Users\\me\\Projects\\${'servers\\'.repeat(10)}cozy-farm-server`;
    bridge.respond('plugin:dialog|open', output);
    fireEvent.click(screen.getByRole('button', { name: 'Choose folder' }));
    await settle();
    expect((screen.getByLabelText('Save server to') as HTMLInputElement).value).toBe(output);
    fireEvent.click(createButton());
    await settle();
    expect(generations()).toEqual([dryRunArgs({ output, includeDisabled: true, dryRun: false })]);
    expect(banners(container)).toEqual(['Creating server\u2026']);
    for (const control of Array.from(container.querySelectorAll('.form-grid > input, .radio-group input, .form-grid button, .picker-actions button'))) {
      expect((control as HTMLInputElement).disabled).toBe(true);
    }
    // The folder picker's own field is never disabled; its button is.
    expect((screen.getByLabelText('Save server to') as HTMLInputElement).disabled).toBe(false);
    // The screen's controls stay usable: a toggle change arms a dry run beside the generation.
    rerender({ includeDisabled: false });
    advance(500);
    expect(banners(container)).toEqual(['Previewing server\u2026', 'Creating server\u2026']);

    const generation = bridge.pending('generate_server_cmd').find((call) => call.args.dryRun === false)!;
    const warnings = [
      "Copied save 'Farm' to world/. Verify mod list matches before opening.",
      'The old world/ was kept as world.kiv-old-1700000000.',
    ];
    await act(async () => generation.resolve({ ...planOf([], 120, 21, false), output_path: output, warnings }));
    await settle();
    const card = container.querySelector('.success-card') as HTMLElement;
    expect(card.querySelector('h3')?.textContent).toBe('Server ready');
    // The generator's warnings follow the folder, in its order and words.
    expect(Array.from(card.querySelectorAll('.success-card-body > .server-warnings li'), (item) => item.textContent)).toEqual(warnings);
    expect(card.querySelector('ol')?.className).toBe('checklist');
    expect(Array.from(card.querySelectorAll('ol li')).map((item) => item.textContent)).toEqual([
      'Open the server folder',
      'Open eula.txt and set eula=true',
      'Run start.bat (needs Java 21)',
    ]);
    expect(card.querySelector('.success-card-body > .hint-text')?.textContent).toBe(
      `${output.slice(0, 31)}\u2026${output.slice(output.length - 30)}`,
    );
    bridge.fail('open_folder_cmd', 'The system cannot find the path specified.');
    fireEvent.click(screen.getByRole('button', { name: 'Open folder' }));
    await settle();
    expect(bridge.callsOf('open_folder_cmd').map((call) => call.args)).toEqual([{ path: output }]);
  });

  it('a failed generation goes to onError, shows no card and keeps the form as it was', async () => {
    const { container, onError } = renderPanel();
    bridge.respond('plugin:dialog|open', '/srv/cozy');
    fireEvent.change(field('server-port'), { target: { value: '25599' } });
    fireEvent.click(createButton());
    await settle();
    await answer('generate_server_cmd', { reject: 'Save folder not found: /cf/saves/Gone' });
    expect(onError).toHaveBeenCalledWith('Save folder not found: /cf/saves/Gone');
    expect(container.querySelector('.success-card')).toBeNull();
    expect(field('server-port').value).toBe('25599');
    expect(banners(container)).toEqual([]);
  });

  it('shows names and paths with markup as text', async () => {
    const name = '<img src=x onerror=alert(1)>';
    const { container } = renderPanel({ instance: fabricInstance(name) });
    bridge.respond('list_saves_cmd', [{ folder_name: '<b>w</b>', path: '/s', level_name: '<i>World</i>' }]);
    advance(500);
    await answer('generate_server_cmd', { resolve: planOf([{ ...mod('x'), display_name: '<script>x</script>' }]) });
    expect(container.querySelectorAll('img, b, i, script')).toHaveLength(0);
    expect(field('server-motd').value).toBe(name);
    expect(container.querySelector('.mod-exclude-list strong')?.textContent).toBe('<script>x</script>');
  });
});

describe('javaMajorFor', () => {
  it.each([
    ['1.20.5', 21],
    ['1.20.6', 21],
    ['1.21', 21],
    ['1.21.1', 21],
    ['1.20.5-pre1', 21],
    ['2.0', 21],
    [' 1.21.4 ', 21],
    ['1.20', 17],
    ['1.20.4', 17],
    ['1.19.2', 17],
    ['1.20.4+build.1', 17],
    ['1', 17],
    ['unknown', 17],
    ['24w14a', 17],
    ['', 17],
    [undefined, 17],
  ])('javaMajorFor(%j) is %i', (version, java) => {
    expect(javaMajorFor(version)).toBe(java);
  });
});
