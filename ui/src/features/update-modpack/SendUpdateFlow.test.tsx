import { fireEvent, render, screen } from '@testing-library/react';
import { Profiler } from 'react';
import { describe, expect, it, vi } from 'vitest';
import { StatusSlotProvider } from '../../components/StatusBar';
import { SendUpdateFlow, exportFolderToOpen, type SendUpdateFlowProps } from './SendUpdateFlow';
import { advance, answer as answerCall, banners, settle, type Answer } from '../../test/answers';
import { fakeBridgeForEachTest } from '../../test/fakeBridge';
import { fakeLayout } from '../../test/layout';
import type { ExportPreview, ExportResult, ModDeltaEntry, PackReleaseBaseline } from '../../lib/types';

const bridge = fakeBridgeForEachTest({ fakeTimers: true });

const folder = '/home/me/curseforge/Instances/Cozy Farm';

function baselineOf(mods: number, savedAt = 'unix:1700000000'): PackReleaseBaseline {
  return {
    version: 1,
    saved_at: savedAt,
    label: null,
    source_path: folder,
    mods: Array.from({ length: mods }, (_, index) => ({ file_name: `m${index}.jar`, mod_id: `m${index}`, sha256: 'ab' })),
  };
}

function change(kind: string, modId: string): ModDeltaEntry {
  return { kind, mod_id: modId, file_name: `${modId}.jar`, delivery: 'bundled' };
}

function previewOf(changes: ModDeltaEntry[], bundled = 1, modrinth = 2, curseforge = 0): ExportPreview {
  return {
    delta: { source_path: folder, source_kind: 'client', target_path: folder, target_kind: 'client', changes },
    bundled_files: bundled,
    modrinth_files: modrinth,
    curseforge_files: curseforge,
  };
}

function exportResultOf(outputPath: string, zipPath?: string): ExportResult {
  return {
    output_path: outputPath,
    manifest: { version: 2, generated_at: 'unix:1', source_path: folder, baseline_path: '', changes: [] },
    files_written: 3,
    files_overwritten: [],
    dry_run: false,
    ...(zipPath === undefined ? {} : { zip_path: zipPath }),
    bundled_files: 1,
    modrinth_files: 2,
    curseforge_files: 0,
  };
}

function renderFlow(props: Partial<SendUpdateFlowProps> = {}) {
  const onError = vi.fn<(text: string) => void>();
  const all: SendUpdateFlowProps = { sourcePath: folder, includeDisabled: false, onError, ...props };
  const view = render(<SendUpdateFlow {...all} />);
  const rerender = (next: Partial<SendUpdateFlowProps>) => {
    Object.assign(all, next);
    view.rerender(<SendUpdateFlow {...all} />);
  };
  return { ...view, onError, rerender };
}

const answer = (cmd: string, reply: Answer, index = 0) => answerCall(bridge, cmd, reply, index);

const sentArgs = (cmd: string) => bridge.callsOf(cmd).map((call) => call.args);
const createButton = () => screen.getByRole('button', { name: 'Create update for friends' }) as HTMLButtonElement;
const baselineCard = (container: HTMLElement) => container.querySelector('.workflow-panel > .summary-card') as HTMLElement;
const option = (label: string) => screen.getByRole('checkbox', { name: label }) as HTMLInputElement;

const previewArgs = (extra: Record<string, unknown> = {}) => ({
  sourcePath: folder,
  useLastRelease: true,
  baselinePath: null,
  serverSafe: true,
  includeDisabled: false,
  preferDownloadLinks: true,
  ...extra,
});

/** Renders with a recorded baseline and answers the first preview. */
async function reachPreview(changes: ModDeltaEntry[], preview = previewOf(changes), props: Partial<SendUpdateFlowProps> = {}) {
  const view = renderFlow(props);
  await answer('get_release_baseline_cmd', { resolve: baselineOf(42) });
  advance(400);
  await answer('preview_export_update_cmd', { resolve: preview });
  return view;
}

describe('SendUpdateFlow and the last shared version', () => {
  it('with no folder selected offers a disabled "Friends have this version", no export section and no call', () => {
    const { container } = renderFlow({ sourcePath: '' });
    expect(Array.from(container.querySelectorAll('.step-list li')).map((item) => item.textContent)).toEqual([
      'Tell KIV what friends have now',
      'Change mods in your pack',
      'Create and share the update',
    ]);
    const card = baselineCard(container);
    expect(card.className).toBe('summary-card summary-card-warning');
    expect(card.querySelector('.summary-card-title')?.textContent).toBe('Last shared version');
    expect(card.querySelector('p')?.textContent).toBe('Set what friends have now before exporting an update.');
    const record = screen.getByRole('button', { name: 'Friends have this version' }) as HTMLButtonElement;
    expect([record.className, record.disabled]).toEqual(['btn btn-primary', true]);
    expect(container.querySelector('.subsection')).toBeNull();
    advance(2000);
    expect(bridge.calls).toEqual([]);
  });

  it('loads the baseline; a null answer leaves the warning card and asks for no preview', async () => {
    const { container } = renderFlow();
    expect(sentArgs('get_release_baseline_cmd')).toEqual([{ sourcePath: folder }]);
    expect(baselineCard(container).querySelector('.summary-card-body')?.innerHTML).toBe('<p class="hint-text">Loading…</p>');
    await answer('get_release_baseline_cmd', { resolve: null });
    expect(baselineCard(container).className).toBe('summary-card summary-card-warning');
    expect(container.querySelector('.subsection')).toBeNull();
    advance(2000);
    expect(bridge.callsOf('preview_export_update_cmd')).toEqual([]);
  });

  it('shows a recorded baseline with its count and its saved time, and previews it 400 ms later', async () => {
    const { container } = renderFlow();
    await answer('get_release_baseline_cmd', { resolve: baselineOf(42) });
    const card = baselineCard(container);
    expect(card.className).toBe('summary-card summary-card-default');
    expect(Array.from(card.querySelectorAll('p')).map((p) => [p.className, p.textContent])).toEqual([
      ['', 'Recorded 42 mods \u2014 friends should match this before you send another update.'],
      ['hint-text', 'Saved unix:1700000000'],
    ]);
    expect(card.querySelector('strong')?.textContent).toBe('42 mods');
    const again = screen.getByRole('button', { name: 'Update \u201cfriends have this version\u201d' });
    expect(again.className).toBe('btn btn-secondary btn-small');

    const section = container.querySelector('section.panel.subsection') as HTMLElement;
    expect(section.querySelector('h3')?.textContent).toBe('Create update for friends');
    expect(section.querySelector('.reassurance-text')?.textContent).toBe(
      'Worlds, configs, and keybinds stay unchanged \u2014 only mods are updated.',
    );
    expect(
      Array.from(section.querySelectorAll('.checkbox-list .checkbox-label')).map((label) => [
        label.textContent,
        (label.querySelector('input') as HTMLInputElement).checked,
      ]),
    ).toEqual([
      ['Leave out client-only mods (renderers, minimaps\u2026)', true],
      ['Keep the download small \u2014 link mods online when possible', true],
      ['Also create a zip file to share', true],
      ['After export, mark this as the new \u201cfriends have this version\u201d', true],
    ]);
    expect(createButton().disabled).toBe(true);

    advance(399);
    expect(bridge.callsOf('preview_export_update_cmd')).toEqual([]);
    advance(1);
    expect(sentArgs('preview_export_update_cmd')).toEqual([previewArgs()]);
    expect(banners(container)).toEqual(['Checking what changed\u2026']);
    await answer('preview_export_update_cmd', {
      resolve: previewOf([change('added', 'lithium'), change('removed', 'optifine'), change('updated', 'sodium')], 4, 2, 1),
    });
    expect(banners(container)).toEqual([]);
    const previewCard = section.querySelector('.summary-card') as HTMLElement;
    expect(previewCard.querySelector('.summary-card-title')?.textContent).toBe('Preview');
    expect(Array.from(previewCard.querySelectorAll('.stat-chip')).map((chip) => chip.textContent)).toEqual([
      '+1 added',
      '1 updated',
      '\u22121 removed',
    ]);
    expect(previewCard.querySelector('.delivery-line')?.textContent).toBe(
      'Friends will download 3 mods \u00b7 4 included in the package',
    );
    expect(Array.from(previewCard.querySelectorAll('.delivery-line strong')).map((bold) => bold.textContent)).toEqual(['3', '4']);
    const delivery = previewCard.querySelector('details') as HTMLDetailsElement;
    expect([delivery.querySelector('summary')?.textContent, delivery.open]).toEqual(['Delivery details', false]);
    expect(Array.from(delivery.querySelectorAll('ul.plain-list li')).map((item) => item.textContent)).toEqual([
      '4 mod files in the package',
      '2 mods linked for online download',
      '1 mods linked via CurseForge',
    ]);
    const changeList = section.querySelector(':scope > .change-list-room > details') as HTMLDetailsElement;
    expect([changeList.querySelector('summary')?.textContent, changeList.open]).toEqual(["What's changing (3)", false]);
    expect(createButton().disabled).toBe(false);
  });

  it.each([
    { linked: [1, 0], text: 'Friends will download 1 mod \u00b7 0 included in the package' },
    { linked: [0, 0], text: 'Friends will download 0 mods \u00b7 0 included in the package' },
    { linked: [1, 1], text: 'Friends will download 2 mods \u00b7 0 included in the package' },
  ])('the delivery line for $linked linked mods reads "$text"', async ({ linked, text }) => {
    const { container } = await reachPreview([change('added', 'a')], previewOf([change('added', 'a')], 0, linked[0], linked[1]));
    expect(container.querySelector('.delivery-line')?.textContent).toBe(text);
  });

  it('a preview without changes says so alone and keeps "Create update for friends" disabled', async () => {
    const { container } = await reachPreview([]);
    const body = container.querySelector('.subsection .summary-card-body') as HTMLElement;
    expect(body.innerHTML).toBe('<p>Nothing new to send — your pack matches the last shared version.</p>');
    expect(container.querySelector('.subsection > details')).toBeNull();
    expect(createButton().disabled).toBe(true);
  });

  it('records the first baseline with includeDisabled, shows "Saving…" and then previews it', async () => {
    const { container } = renderFlow({ includeDisabled: true });
    await answer('get_release_baseline_cmd', { resolve: null });
    fireEvent.click(screen.getByRole('button', { name: 'Friends have this version' }));
    expect(sentArgs('save_release_baseline_cmd')).toEqual([{ sourcePath: folder, includeDisabled: true }]);
    expect(banners(container)).toEqual(['Saving\u2026']);
    expect(screen.getByRole('button', { name: 'Friends have this version' })).toHaveProperty('disabled', true);
    await answer('save_release_baseline_cmd', { resolve: baselineOf(7) });
    expect(banners(container)).toEqual([]);
    expect(baselineCard(container).querySelector('strong')?.textContent).toBe('7 mods');
    expect(container.querySelector('.subsection')).not.toBeNull();
    advance(400);
    expect(sentArgs('preview_export_update_cmd')).toEqual([previewArgs({ includeDisabled: true })]);
  });

  it.each([
    { name: 'a failed load', failing: 'get_release_baseline_cmd' },
    { name: 'a failed recording', failing: 'save_release_baseline_cmd' },
  ])('$name goes to onError and leaves the baseline as it was', async ({ failing }) => {
    const { container, onError } = renderFlow();
    const text = 'Invalid instance: No mods/ folder in /home/me/curseforge/Instances/Cozy Farm';
    if (failing === 'get_release_baseline_cmd') {
      await answer('get_release_baseline_cmd', { reject: text });
      expect(baselineCard(container).className).toBe('summary-card summary-card-warning');
    } else {
      await answer('get_release_baseline_cmd', { resolve: baselineOf(5) });
      fireEvent.click(screen.getByRole('button', { name: 'Update \u201cfriends have this version\u201d' }));
      await answer('save_release_baseline_cmd', { reject: text });
      expect(baselineCard(container).querySelector('strong')?.textContent).toBe('5 mods');
    }
    expect(onError).toHaveBeenCalledWith(text);
    expect(banners(container)).toEqual([]);
  });
});

describe('SendUpdateFlow live preview', () => {
  it("keeps no room for its banners: they show, in turn, in its screen's status bar", async () => {
    const slot = document.body.appendChild(document.createElement('div'));
    try {
      const { container } = render(
        <StatusSlotProvider value={slot}>
          <SendUpdateFlow sourcePath={folder} includeDisabled={false} onError={vi.fn()} />
        </StatusSlotProvider>,
      );
      await answer('get_release_baseline_cmd', { resolve: null });
      const shown = () => {
        // The steps are followed by the baseline card, whatever is shown in the region.
        expect(container.querySelector('.workflow-panel > .step-list')?.nextElementSibling).toBe(baselineCard(container));
        expect(banners(container)).toEqual([]);
        return banners(slot);
      };
      expect(shown()).toEqual([]);
      fireEvent.click(screen.getByRole('button', { name: 'Friends have this version' }));
      expect(shown()).toEqual(['Saving\u2026']);
      await answer('save_release_baseline_cmd', { resolve: baselineOf(3) });
      expect(shown()).toEqual([]);
      advance(400);
      expect(shown()).toEqual(['Checking what changed\u2026']);
      await answer('preview_export_update_cmd', { resolve: previewOf([]) });
      expect(shown()).toEqual([]);
    } finally {
      slot.remove();
    }
  });

  it.each([
    { name: 'in view', optionsAt: 500, held: true },
    { name: 'out of view', optionsAt: 900, held: false },
  ])('keeps the options $name where they are when a preview card arrives, is replaced or goes above them', async ({ optionsAt, held }) => {
    // The options stand lower by the height of the Preview card shown above them, and the page's
    // scrolling moves them up.
    let scrolledBy = 0;
    const cardHeight = () => {
      const card = document.querySelector('.subsection .summary-card');
      if (!card) return 0;
      return card.querySelector('.stat-chips') ? 150 : 76;
    };
    const layout = fakeLayout((element) => {
      if (!element.classList.contains('checkbox-list')) return { top: 0, bottom: 10 };
      const top = optionsAt + cardHeight() - scrolledBy;
      return { top, bottom: top + 150 };
    });
    const scrollBy = vi.spyOn(window, 'scrollBy').mockImplementation(((_x: number, y: number) => {
      scrolledBy += y;
    }) as typeof window.scrollBy);
    try {
      const { rerender } = renderFlow();
      await answer('get_release_baseline_cmd', { resolve: baselineOf(3) });
      const optionsTop = () => document.querySelector('.checkbox-list')!.getBoundingClientRect().top;
      expect(optionsTop()).toBe(optionsAt);
      advance(400);
      await answer('preview_export_update_cmd', { resolve: previewOf([]) });
      expect(optionsTop()).toBe(held ? optionsAt : optionsAt + 76);
      fireEvent.click(option('Leave out client-only mods (renderers, minimaps\u2026)'));
      advance(400);
      await answer('preview_export_update_cmd', { resolve: previewOf([change('added', 'a')]) });
      expect(optionsTop()).toBe(held ? optionsAt : optionsAt + 150);
      // A new folder removes the preview at once.
      rerender({ sourcePath: '/cf/Other' });
      expect(optionsTop()).toBe(optionsAt);
      expect(scrollBy.mock.calls).toEqual(held ? [[0, 76], [0, 74], [0, -150]] : []);
      expect(layout.scrolled).toEqual([]);
    } finally {
      scrollBy.mockRestore();
      layout.restore();
    }
  });

  it('re-arms for the two preview options only, and a burst of clicks makes one request with the last values', async () => {
    await reachPreview([change('added', 'a')]);
    fireEvent.click(option('Also create a zip file to share'));
    fireEvent.click(option('After export, mark this as the new \u201cfriends have this version\u201d'));
    advance(1000);
    expect(bridge.callsOf('preview_export_update_cmd')).toHaveLength(1);

    fireEvent.click(option('Leave out client-only mods (renderers, minimaps\u2026)'));
    advance(200);
    fireEvent.click(option('Keep the download small \u2014 link mods online when possible'));
    advance(200);
    fireEvent.click(option('Leave out client-only mods (renderers, minimaps\u2026)'));
    advance(399);
    expect(bridge.callsOf('preview_export_update_cmd')).toHaveLength(1);
    advance(1);
    expect(sentArgs('preview_export_update_cmd').at(-1)).toEqual(previewArgs({ preferDownloadLinks: false }));
    expect(bridge.callsOf('preview_export_update_cmd')).toHaveLength(2);
  });

  it('previews again when the window regains focus or the page is shown again, after the same pause', async () => {
    const { container } = await reachPreview([]);
    expect(container.querySelector('.subsection .summary-card p')?.textContent).toBe(
      'Nothing new to send — your pack matches the last shared version.',
    );
    expect(createButton().disabled).toBe(true);

    // The author changed mods in another window and comes back.
    fireEvent.focus(window);
    advance(399);
    expect(bridge.callsOf('preview_export_update_cmd')).toHaveLength(1);
    advance(1);
    expect(sentArgs('preview_export_update_cmd')).toEqual([previewArgs(), previewArgs()]);
    await answer('preview_export_update_cmd', { resolve: previewOf([change('added', 'lithium')]) });
    expect(container.querySelector('.stat-chip')?.textContent).toBe('+1 added');
    expect(createButton().disabled).toBe(false);

    // Focus and the page shown again in one burst make one request; a hidden page asks nothing.
    const visibility = vi.spyOn(document, 'visibilityState', 'get');
    visibility.mockReturnValue('hidden');
    fireEvent(document, new Event('visibilitychange'));
    advance(1000);
    expect(bridge.callsOf('preview_export_update_cmd')).toHaveLength(2);
    visibility.mockReturnValue('visible');
    fireEvent(document, new Event('visibilitychange'));
    advance(100);
    fireEvent.focus(window);
    advance(400);
    expect(bridge.callsOf('preview_export_update_cmd')).toHaveLength(3);

    // A return while that preview runs drops its answer for the newer one.
    fireEvent.focus(window);
    advance(400);
    await answer('preview_export_update_cmd', { resolve: previewOf([]) });
    expect(container.querySelector('.stat-chip')?.textContent).toBe('+1 added');
    await answer('preview_export_update_cmd', { resolve: previewOf([change('removed', 'sodium')]) });
    expect(container.querySelector('.stat-chip')?.textContent).toBe('−1 removed');
  });

  it('without a baseline, a return to the window asks for nothing', async () => {
    renderFlow();
    await answer('get_release_baseline_cmd', { resolve: null });
    fireEvent.focus(window);
    advance(1000);
    expect(bridge.callsOf('preview_export_update_cmd')).toEqual([]);
  });

  it('drops the answer of a preview overtaken by a newer one and keeps its banner until the newer one ends', async () => {
    const { container, onError, rerender } = await reachPreview([change('added', 'a')]);
    rerender({ includeDisabled: true });
    advance(400);
    fireEvent.click(option('Leave out client-only mods (renderers, minimaps\u2026)'));
    advance(400);
    expect(bridge.pending('preview_export_update_cmd')).toHaveLength(2);
    await answer('preview_export_update_cmd', { reject: 'stale failure' });
    expect(onError).not.toHaveBeenCalled();
    expect(banners(container)).toEqual(['Checking what changed\u2026']);
    expect(container.querySelector('.stat-chip')?.textContent).toBe('+1 added');
    await answer('preview_export_update_cmd', { resolve: previewOf([change('removed', 'b'), change('removed', 'c')]) });
    expect(banners(container)).toEqual([]);
    expect(container.querySelector('.stat-chip')?.textContent).toBe('\u22122 removed');
  });

  it('clearing the folder while a preview runs removes the preview and its banner at once; the late answer changes nothing', async () => {
    const { container, rerender } = await reachPreview([change('added', 'a')]);
    fireEvent.click(option('Leave out client-only mods (renderers, minimaps\u2026)'));
    advance(400);
    rerender({ sourcePath: '' });
    expect(banners(container)).toEqual([]);
    expect(container.querySelector('.subsection')).toBeNull();
    await answer('preview_export_update_cmd', { resolve: previewOf([change('added', 'z')]) });
    expect(container.querySelector('.stat-chip')).toBeNull();
  });

  it('a failed preview goes to onError and removes the preview', async () => {
    const { container, onError } = await reachPreview([change('added', 'a')]);
    fireEvent.click(option('Leave out client-only mods (renderers, minimaps\u2026)'));
    advance(400);
    await answer('preview_export_update_cmd', { reject: 'Data directory /opt/kiv does not contain rules/rules.json' });
    expect(onError).toHaveBeenCalledWith('Data directory /opt/kiv does not contain rules/rules.json');
    expect(container.querySelector('.subsection .summary-card')).toBeNull();
    expect(createButton().disabled).toBe(true);
  });

  it('a new folder removes the preview at once, keeps the old baseline while loading and drops a late answer for the old folder', async () => {
    const { container, rerender } = renderFlow();
    rerender({ sourcePath: '/cf/Other' });
    // The first folder's baseline answers after the second was selected: it must not be shown.
    await answer('get_release_baseline_cmd', { resolve: baselineOf(99) });
    expect(baselineCard(container).querySelector('.summary-card-body')?.textContent).toBe('Loading\u2026');
    await answer('get_release_baseline_cmd', { resolve: baselineOf(3) });
    expect(baselineCard(container).querySelector('strong')?.textContent).toBe('3 mods');
    advance(400);
    await answer('preview_export_update_cmd', { resolve: previewOf([change('added', 'a')]) });
    expect(container.querySelector('.stat-chip')).not.toBeNull();

    rerender({ sourcePath: '/cf/Third' });
    expect(container.querySelector('.stat-chip')).toBeNull();
    expect(baselineCard(container).querySelector('.summary-card-body')?.textContent).toBe('Loading\u2026');
    expect(container.querySelector('.subsection')).not.toBeNull();
    advance(400);
    expect(sentArgs('preview_export_update_cmd').at(-1)).toEqual(previewArgs({ sourcePath: '/cf/Third' }));
  });

  // Each frame React commits, as the page would draw it: read when the commit has put the flow's
  // markup in the page, before any of the flow's effects have run.
  function renderWatched(props: Partial<SendUpdateFlowProps> = {}) {
    const frames: string[] = [];
    const onError = vi.fn<(text: string) => void>();
    const all: SendUpdateFlowProps = { sourcePath: folder, includeDisabled: false, onError, ...props };
    const readFrame = () => {
      const card = document.querySelector('.workflow-panel > .summary-card');
      const buttons = Array.from(
        card?.querySelectorAll('button') ?? [],
        (button) => `${button.textContent}${(button as HTMLButtonElement).disabled ? ' (disabled)' : ''}`,
      );
      frames.push([card?.querySelector('.summary-card-body > p')?.textContent, ...buttons].join(' | '));
    };
    const tree = () => (
      <Profiler id="send-flow" onRender={readFrame}>
        <SendUpdateFlow {...all} />
      </Profiler>
    );
    const view = render(tree());
    const rerender = (next: Partial<SendUpdateFlowProps>) => {
      Object.assign(all, next);
      view.rerender(tree());
    };
    return { frames, rerender };
  }

  it('shows the baseline as loading from the first frame, with no button that records one, until it is read', async () => {
    const { frames, rerender } = renderWatched();
    expect(frames.length).toBeGreaterThan(0);
    expect(new Set(frames)).toEqual(new Set(['Loading\u2026']));
    await answer('get_release_baseline_cmd', { resolve: baselineOf(42) });
    expect(frames.at(-1)).toBe(
      'Recorded 42 mods \u2014 friends should match this before you send another update. | Update \u201cfriends have this version\u201d',
    );

    // A folder without a baseline, then one whose baseline is still being read: no frame in
    // between offers to record over the baseline that folder may have.
    rerender({ sourcePath: '/cf/None' });
    await answer('get_release_baseline_cmd', { resolve: null });
    expect(frames.at(-1)).toBe('Set what friends have now before exporting an update. | Friends have this version');
    const before = frames.length;
    rerender({ sourcePath: '/cf/Recorded' });
    expect(new Set(frames.slice(before))).toEqual(new Set(['Loading\u2026']));
    await answer('get_release_baseline_cmd', { resolve: baselineOf(3) });
    expect(frames.at(-1)).toMatch(/^Recorded 3 mods/);
  });
});

describe('SendUpdateFlow keeps the room of its change list', () => {
  it.each([
    { name: 'no change', changes: [], list: false },
    { name: 'changes', changes: [change('added', 'a')], list: true },
  ])('with $name the buttons follow the same room, the list in it or not', async ({ changes, list }) => {
    const { container } = await reachPreview(changes);
    const room = container.querySelector('.subsection > .checkbox-list + .change-list-room') as HTMLElement;
    expect(room.nextElementSibling?.className).toBe('picker-actions');
    expect(room.querySelector(':scope > details.details-disclosure') !== null).toBe(list);
  });
});

describe('SendUpdateFlow export', () => {
  it.each([
    { changes: 1, message: "Create an update with 1 mod change? Worlds and settings won't be touched." },
    { changes: 3, message: "Create an update with 3 mod changes? Worlds and settings won't be touched." },
  ])('asks "$message" and a declined question changes nothing', async ({ changes, message }) => {
    await reachPreview(Array.from({ length: changes }, (_, index) => change('added', `m${index}`)));
    bridge.respond('plugin:dialog|message', 'Cancel');
    fireEvent.click(createButton());
    await settle();
    expect(sentArgs('plugin:dialog|message')).toEqual([
      { message, title: 'Create update for friends?', kind: 'info', buttons: { OkCancelCustom: ['Create', 'Cancel'] } },
    ]);
    expect(bridge.callsOf('plugin:dialog|open')).toEqual([]);
    expect(bridge.callsOf('export_update_pack_cmd')).toEqual([]);
  });

  it('a second press while the question or the folder is open starts no second export', async () => {
    await reachPreview([change('added', 'a')]);
    fireEvent.click(createButton());
    fireEvent.click(createButton());
    await settle();
    expect(bridge.callsOf('plugin:dialog|message')).toHaveLength(1);
    await answer('plugin:dialog|message', { resolve: 'Create' });
    fireEvent.click(createButton());
    await settle();
    expect(bridge.callsOf('plugin:dialog|message')).toHaveLength(1);
    expect(bridge.callsOf('plugin:dialog|open')).toHaveLength(1);
    await answer('plugin:dialog|open', { resolve: '/home/me/out' });
    expect(sentArgs('export_update_pack_cmd').map((args) => args.outputPath)).toEqual(['/home/me/out']);

    // Once the export is done, the button starts the next one.
    await answer('export_update_pack_cmd', { resolve: exportResultOf('/home/me/out') });
    await answer('get_release_baseline_cmd', { resolve: baselineOf(43) });
    expect(createButton().disabled).toBe(false);
    fireEvent.click(createButton());
    await settle();
    expect(bridge.callsOf('plugin:dialog|message')).toHaveLength(2);
  });

  it('with no save location asks for a folder after the confirmation; cancelling it calls nothing', async () => {
    const { container } = await reachPreview([change('added', 'a')]);
    bridge.respond('plugin:dialog|message', 'Create');
    bridge.respond('plugin:dialog|open', null);
    fireEvent.click(createButton());
    await settle();
    expect(sentArgs('plugin:dialog|open')).toEqual([{ options: { directory: true, multiple: false, title: 'Save update to folder' } }]);
    expect(bridge.callsOf('export_update_pack_cmd')).toEqual([]);
    expect(banners(container)).toEqual([]);
    expect(container.querySelector('.subsection .hint-text')).toBeNull();
  });

  it('exports with the options of the moment, shows "Update ready", reloads the baseline and previews again', async () => {
    const { container, rerender } = await reachPreview([change('added', 'a')]);
    const location = `/home/me/${'shared/'.repeat(12)}out`;
    bridge.respond('plugin:dialog|open', location);
    fireEvent.click(screen.getByRole('button', { name: 'Choose save location' }));
    await settle();
    const saveTo = container.querySelector('.subsection > .hint-text') as HTMLElement;
    expect(saveTo.textContent).toBe(`Save to: ${location.slice(0, 31)}\u2026${location.slice(location.length - 30)}`);

    fireEvent.click(option('Also create a zip file to share'));
    rerender({ includeDisabled: true });
    bridge.respond('plugin:dialog|message', 'Create');
    fireEvent.click(createButton());
    await settle();
    expect(sentArgs('export_update_pack_cmd')).toEqual([
      {
        sourcePath: folder,
        outputPath: location,
        useLastRelease: true,
        baselinePath: null,
        serverSafe: true,
        includeDisabled: true,
        advanceReleaseBaseline: true,
        createZip: false,
        preferDownloadLinks: true,
      },
    ]);
    expect(bridge.callsOf('plugin:dialog|open')).toHaveLength(1);
    expect(banners(container)).toEqual(['Creating update\u2026']);
    expect(createButton().disabled).toBe(true);
    expect(screen.getByRole('button', { name: 'Choose save location' })).toHaveProperty('disabled', true);
    expect(screen.getByRole('button', { name: 'Update \u201cfriends have this version\u201d' })).toHaveProperty('disabled', true);

    const loadsBefore = bridge.callsOf('get_release_baseline_cmd').length;
    await answer('export_update_pack_cmd', {
      resolve: exportResultOf('/home/me/out/cozy-update', '/home/me/out/cozy-update.zip'),
    });
    const card = container.querySelector('.success-card') as HTMLElement;
    expect(card.querySelector('h3')?.textContent).toBe('Update ready');
    expect(Array.from(card.querySelectorAll('p')).map((p) => [p.className, p.textContent])).toEqual([
      ['', 'Share this with friends \u2014 works with CurseForge and AT Launcher.'],
      ['hint-text', 'Your zip file is in the same place: /home/me/out/cozy-update.zip'],
    ]);
    expect(bridge.callsOf('get_release_baseline_cmd')).toHaveLength(loadsBefore + 1);
    expect(baselineCard(container).querySelector('.summary-card-body')?.textContent).toBe('Loading\u2026');
    await answer('get_release_baseline_cmd', { resolve: baselineOf(43) });
    expect(baselineCard(container).querySelector('strong')?.textContent).toBe('43 mods');
    expect(banners(container)).toEqual([]);
    const previews = bridge.callsOf('preview_export_update_cmd').length;
    advance(400);
    expect(bridge.callsOf('preview_export_update_cmd')).toHaveLength(previews + 1);

    const open = screen.getByRole('button', { name: 'Open folder' });
    expect(open.className).toBe('btn btn-primary');
    bridge.fail('open_folder_cmd', 'No application is registered to open folders');
    fireEvent.click(open);
    await settle();
    expect(sentArgs('open_folder_cmd')).toEqual([{ path: '/home/me/out' }]);
  });

  it('holds "Update ready" where it arrived while the baseline card above it shows "Loading…" and the record again', async () => {
    // The result card stands lower by the height of the baseline card, which is short while it
    // says "Loading…", and the page's scrolling moves it up.
    let scrolledBy = 0;
    const baselineHeight = () => (baselineCard(document.body).textContent?.includes('Loading\u2026') ? 60 : 127);
    const layout = fakeLayout((element) => {
      if (!element.classList.contains('success-card')) return { top: 0, bottom: 10 };
      const top = 300 + baselineHeight() - scrolledBy;
      return { top, bottom: top + 190 };
    });
    const scrollBy = vi.spyOn(window, 'scrollBy').mockImplementation(((_x: number, y: number) => {
      scrolledBy += y;
    }) as typeof window.scrollBy);
    try {
      await reachPreview([change('added', 'a')]);
      bridge.respond('plugin:dialog|message', 'Create');
      bridge.respond('plugin:dialog|open', '/home/me/out');
      fireEvent.click(createButton());
      await settle();
      await answer('export_update_pack_cmd', { resolve: exportResultOf('/home/me/out', '/home/me/out.zip') });
      const cardTop = () => document.querySelector('.success-card')!.getBoundingClientRect().top;
      expect(cardTop()).toBe(360);
      await answer('get_release_baseline_cmd', { resolve: baselineOf(43) });
      expect(baselineCard(document.body).querySelector('strong')?.textContent).toBe('43 mods');
      expect(cardTop()).toBe(360);
      expect(scrollBy.mock.calls).toEqual([[0, 67]]);
      // It was in view when it came, so it was not asked to come into view.
      expect(layout.scrolled).toEqual([]);
    } finally {
      scrollBy.mockRestore();
      layout.restore();
    }
  });

  it('during the wait after an option change exports with the shown preview\u2019s count and the options as they now are', async () => {
    await reachPreview([change('added', 'a'), change('added', 'b')]);
    fireEvent.click(option('Keep the download small \u2014 link mods online when possible'));
    expect(createButton().disabled).toBe(false);
    bridge.respond('plugin:dialog|message', 'Create');
    bridge.respond('plugin:dialog|open', '/out');
    fireEvent.click(createButton());
    await settle();
    expect(bridge.callsOf('plugin:dialog|message')[0]!.args.message).toBe(
      "Create an update with 2 mod changes? Worlds and settings won't be touched.",
    );
    expect(bridge.callsOf('export_update_pack_cmd')[0]!.args).toMatchObject({ outputPath: '/out', preferDownloadLinks: false });
  });

  it('a failed export goes to onError, shows no result and keeps the save location and options', async () => {
    const { container, onError } = await reachPreview([change('added', 'a')]);
    bridge.respond('plugin:dialog|open', '/out');
    fireEvent.click(screen.getByRole('button', { name: 'Choose save location' }));
    await settle();
    fireEvent.click(option('Also create a zip file to share'));
    bridge.respond('plugin:dialog|message', 'Create');
    bridge.fail('export_update_pack_cmd', 'Non-UTF-8 path in export folder: /out/\ufffd');
    fireEvent.click(createButton());
    await settle();
    expect(onError).toHaveBeenCalledWith('Non-UTF-8 path in export folder: /out/\ufffd');
    expect(container.querySelector('.success-card')).toBeNull();
    expect(banners(container)).toEqual([]);
    expect(container.querySelector('.subsection > .hint-text')?.textContent).toBe('Save to: /out');
    expect(option('Also create a zip file to share').checked).toBe(false);
    expect(createButton().disabled).toBe(false);
  });

  it('a change of folder removes the result card, and a folder change during an export shows "Working…"', async () => {
    const { container, rerender } = await reachPreview([change('added', 'a')]);
    bridge.respond('plugin:dialog|open', '/out');
    bridge.respond('plugin:dialog|message', 'Create');
    fireEvent.click(createButton());
    await settle();
    rerender({ sourcePath: '/cf/Other' });
    expect(banners(container)).toEqual(['Working\u2026']);
    await answer('export_update_pack_cmd', { resolve: exportResultOf('/out/pack') });
    expect(container.querySelector('.success-card')).not.toBeNull();
    expect(container.querySelector('.success-card .hint-text')).toBeNull();
    rerender({ sourcePath: folder });
    expect(container.querySelector('.success-card')).toBeNull();
  });
});

describe('exportFolderToOpen', () => {
  it.each([
    { name: 'a zip beside a Windows pack folder', output: 'C:\\Users\\me\\out\\pack', zip: 'C:\\Users\\me\\out\\pack.zip', opened: 'C:\\Users\\me\\out' },
    { name: 'a zip beside a POSIX pack folder', output: '/home/me/out/pack', zip: '/home/me/out/pack.zip', opened: '/home/me/out' },
    { name: 'no zip', output: '/home/me/out/pack', zip: undefined, opened: '/home/me/out/pack' },
    { name: 'a path ending in a separator', output: '/home/me/out/', zip: '/home/me/out.zip', opened: '/home/me/out/' },
    { name: 'a path without separator', output: 'pack', zip: 'pack.zip', opened: 'pack' },
    { name: 'a parent that would be empty', output: '/pack', zip: '/pack.zip', opened: '/pack' },
  ])('$name', ({ output, zip, opened }) => {
    expect(exportFolderToOpen({ output_path: output, zip_path: zip })).toBe(opened);
  });
});
