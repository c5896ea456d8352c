import { act, fireEvent, render, screen, within } from '@testing-library/react';
import type { ReactNode } from 'react';
import { describe, expect, it, vi } from 'vitest';
import { StatusSlotProvider } from '../../components/StatusBar';
import { ReceiveUpdateFlow, importResultLine, type ReceiveUpdateFlowProps } from './ReceiveUpdateFlow';
import { advance, answer as answerCall, banners, settle, type Answer } from '../../test/answers';
import { fakeBridgeForEachTest } from '../../test/fakeBridge';
import { instanceInfo } from '../../test/fixtures';
import { fakeLayout } from '../../test/layout';
import { holding } from '../../lib/hold';
import type { ImportResult, ModDeltaEntry } from '../../lib/types';

const bridge = fakeBridgeForEachTest({ fakeTimers: true });

const cozy = instanceInfo('Cozy Farm', '/cf/Cozy Farm', 3);
const manifest = { version: 2, generated_at: 'unix:1700000000', source_path: '/a', baseline_path: '/b', changes: [] };

function change(kind: string, modId: string, extra: Partial<ModDeltaEntry> = {}): ModDeltaEntry {
  return { kind, mod_id: modId, file_name: `${modId}-2.0.jar`, delivery: 'bundled', ...extra };
}

function importResult(extra: Partial<ImportResult> = {}): ImportResult {
  return { dry_run: false, copied: [], overwritten: [], removed: [], skipped: [], errors: [], downloaded: [], ...extra };
}

// With `slot`, the flow stands on a screen whose status bar holds its banners in that element.
function renderFlow(props: Partial<ReceiveUpdateFlowProps> = {}, slot?: HTMLElement) {
  const onError = vi.fn<(text: string) => void>();
  const all: ReceiveUpdateFlowProps = {
    sourcePath: '/cf/Cozy Farm',
    sourceName: 'Cozy Farm',
    instance: cozy,
    instanceLoading: false,
    onError,
    ...props,
  };
  const wrapper = slot
    ? ({ children }: { children?: ReactNode }) => <StatusSlotProvider value={slot}>{children}</StatusSlotProvider>
    : undefined;
  const view = render(<ReceiveUpdateFlow {...all} />, { wrapper });
  const rerender = (next: Partial<ReceiveUpdateFlowProps>) => {
    Object.assign(all, next);
    view.rerender(<ReceiveUpdateFlow {...all} />);
  };
  return { ...view, onError, rerender };
}

const answer = (cmd: string, reply: Answer, index = 0) => answerCall(bridge, cmd, reply, index);

const applyButton = () => screen.getByRole('button', { name: 'Apply update' }) as HTMLButtonElement;
const linkField = () => screen.getByRole('textbox', { name: 'Update download link' }) as HTMLInputElement;
const sentArgs = (cmd: string) => bridge.callsOf(cmd).map((call) => call.args);

async function chooseZip(path = '/home/me/Downloads/cozy-update.zip') {
  bridge.respond('plugin:dialog|open', path);
  fireEvent.click(screen.getByRole('tab', { name: 'From my PC' }));
  fireEvent.click(screen.getByRole('button', { name: 'Browse zip\u2026' }));
  await settle();
}

/** Chooses a zip, lets the manifest read and the preview run, and answers them. */
async function reachReview(changes: ModDeltaEntry[], path = '/home/me/Downloads/cozy-update.zip') {
  await chooseZip(path);
  advance(300);
  await answer('read_update_pack_manifest_cmd', { resolve: manifest });
  advance(300);
  await answer('preview_import_update_cmd', { resolve: changes });
}

describe('ReceiveUpdateFlow before a pack is chosen', () => {
  it('shows the steps, the linked modpack and the link tab first, with Download and Apply disabled', () => {
    const { container } = renderFlow();
    expect(container.firstElementChild?.className).toBe('workflow-panel');
    expect(Array.from(container.querySelectorAll('.step-list li')).map((item) => item.textContent)).toEqual([
      'Confirm your modpack above',
      'Select the update you received',
      'Review and apply',
    ]);
    expect(container.querySelector('.update-source-header')?.textContent).toBe(
      'Update from your friend' +
        'Two ways to load the same update \u2014 pick a file on your PC or paste a download link.',
    );
    const tabs = within(screen.getByRole('tablist', { name: 'How to load the update' })).getAllByRole('tab');
    expect(tabs.map((tab) => [tab.textContent, tab.className, tab.getAttribute('aria-selected')])).toEqual([
      ['From a link', 'role-tab role-tab-active', 'true'],
      ['From my PC', 'role-tab', 'false'],
    ]);
    expect(screen.getByRole('tablist').className).toBe('role-tabs update-source-tabs');
    const panel = container.querySelector('.update-source-tabpanel') as HTMLElement;
    expect(Array.from(panel.querySelectorAll('.hint-text')).map((hint) => hint.textContent)).toEqual([
      'Paste a direct link to the update .zip. KIV downloads it for you \u2014 same result as picking the file yourself.',
      "Share-page links (Google Drive view pages) usually won't work \u2014 use a direct download link.",
    ]);
    expect(Array.from(panel.querySelectorAll('strong')).map((bold) => bold.textContent)).toEqual(['direct link', '.zip']);
    expect(linkField().id).toBe('update-download-url');
    expect(linkField().type).toBe('url');
    expect(linkField().placeholder).toBe('https://\u2026/update.zip');
    expect((screen.getByRole('button', { name: 'Download' }) as HTMLButtonElement).disabled).toBe(true);
    expect(applyButton().disabled).toBe(true);
    expect(applyButton().className).toBe('btn btn-primary');
    expect(banners(container)).toEqual([]);

    fireEvent.click(tabs[1]!);
    expect(screen.getByText(/your friend sent you\.$/).textContent).toBe('Pick the .zip or folder your friend sent you.');
    expect(
      screen.getAllByRole('button').filter((button) => button.closest('.update-source-actions')).map((button) => [button.textContent, button.className]),
    ).toEqual([
      ['Browse zip\u2026', 'btn btn-primary'],
      ['Browse folder\u2026', 'btn btn-secondary'],
    ]);
    expect(bridge.calls).toEqual([]);
  });

  it('with no modpack selected disables every control of the picker, the source tabs included', () => {
    const { container } = renderFlow({ sourcePath: '', instance: undefined, sourceName: 'My modpack' });
    expect(container.querySelector('.linked-instance-content')?.textContent).toBe('Select your modpack above to continue.');
    fireEvent.change(linkField(), { target: { value: 'https://example.invalid/u.zip' } });
    for (const control of Array.from(container.querySelectorAll('.update-source-picker button, .update-source-picker input'))) {
      expect((control as HTMLButtonElement).disabled).toBe(true);
    }
    expect(applyButton().disabled).toBe(true);
  });
});

describe('ReceiveUpdateFlow with a link', () => {
  it('leaves a link made only of spaces unsent, from the button and from Enter', () => {
    renderFlow();
    fireEvent.change(linkField(), { target: { value: '   ' } });
    expect((screen.getByRole('button', { name: 'Download' }) as HTMLButtonElement).disabled).toBe(true);
    fireEvent.keyDown(linkField(), { key: 'Enter' });
    expect(bridge.calls).toEqual([]);
  });

  it.each([
    { name: 'a fresh download', fromCache: false, notice: 'Downloaded update', how: 'button' },
    { name: 'a cached pack', fromCache: true, notice: 'Using cached update', how: 'Enter' },
  ])('downloads $name by the trimmed link, shows the notice for 2,500 ms and then reads the pack', async ({ fromCache, notice, how }) => {
    const { container } = renderFlow();
    fireEvent.change(linkField(), { target: { value: '  https://example.invalid/cozy-update.zip \t' } });
    if (how === 'Enter') fireEvent.keyDown(linkField(), { key: 'Enter' });
    else fireEvent.click(screen.getByRole('button', { name: 'Download' }));
    expect(sentArgs('download_update_pack_from_url_cmd')).toEqual([{ url: 'https://example.invalid/cozy-update.zip' }]);
    expect(banners(container)).toEqual(['Downloading update\u2026']);
    expect(screen.getByRole('button', { name: 'Downloading\u2026' })).toHaveProperty('disabled', true);
    expect(linkField().disabled).toBe(true);
    expect(screen.getByRole('tab', { name: 'From my PC' })).toHaveProperty('disabled', true);

    await answer('download_update_pack_from_url_cmd', {
      resolve: { local_path: '/appdata/kiv/update-cache/5f1c.zip', from_cache: fromCache },
    });
    expect(banners(container)).toEqual([notice]);
    const selected = container.querySelector('.update-source-selected') as HTMLElement;
    expect(selected.getAttribute('aria-live')).toBe('polite');
    expect(selected.querySelector('.update-source-selected-badge')?.textContent).toBe('Selected');
    expect(selected.querySelector('.update-source-selected-title')?.textContent).toBe('Update ready to review');
    expect(selected.querySelector('.update-source-selected-meta')?.textContent).toBe('From download link');
    const detail = selected.querySelector('.update-source-selected-detail') as HTMLElement;
    expect([detail.textContent, detail.title]).toEqual([
      'https://example.invalid/cozy-update.zip',
      'https://example.invalid/cozy-update.zip',
    ]);
    expect(container.querySelector('.update-source-subtitle')?.textContent).toBe(
      'Load the update package your friend shared \u2014 from a file on your PC or a download link.',
    );

    advance(300);
    expect(sentArgs('read_update_pack_manifest_cmd')).toEqual([{ packPath: '/appdata/kiv/update-cache/5f1c.zip' }]);
    expect(banners(container)).toEqual([notice]);
    advance(2199);
    expect(banners(container)).toEqual([notice]);
    advance(1);
    expect(banners(container)).toEqual(['Reading update\u2026']);
  });

  it('Enter takes the focus off the link field as its download starts, as the button does', async () => {
    const { onError } = renderFlow();
    fireEvent.change(linkField(), { target: { value: 'https://example.invalid/missing.zip' } });
    linkField().focus();
    fireEvent.keyDown(linkField(), { key: 'Enter' });
    expect(sentArgs('download_update_pack_from_url_cmd')).toHaveLength(1);
    expect(document.activeElement).not.toBe(linkField());
    await answer('download_update_pack_from_url_cmd', { reject: 'Download failed (404 Not Found): https://example.invalid/missing.zip' });
    expect(onError).toHaveBeenCalledTimes(1);
    expect(document.activeElement).not.toBe(linkField());
  });

  it('hands a failed download to onError, clears the status and keeps the link for another try', async () => {
    const { container, onError } = renderFlow();
    fireEvent.change(linkField(), { target: { value: 'ftp://example.invalid/u.zip' } });
    fireEvent.click(screen.getByRole('button', { name: 'Download' }));
    await answer('download_update_pack_from_url_cmd', { reject: 'Update link must start with http:// or https://' });
    expect(onError).toHaveBeenCalledWith('Update link must start with http:// or https://');
    expect(banners(container)).toEqual([]);
    expect(linkField().value).toBe('ftp://example.invalid/u.zip');
    expect(linkField().disabled).toBe(false);
    advance(1000);
    expect(bridge.callsOf('read_update_pack_manifest_cmd')).toEqual([]);
  });

  it('"Choose different update" keeps the link and brings the tabs back on "From a link"', async () => {
    renderFlow();
    fireEvent.click(screen.getByRole('tab', { name: 'From my PC' }));
    fireEvent.click(screen.getByRole('tab', { name: 'From a link' }));
    fireEvent.change(linkField(), { target: { value: 'https://example.invalid/u.zip' } });
    fireEvent.click(screen.getByRole('button', { name: 'Download' }));
    await answer('download_update_pack_from_url_cmd', { resolve: { local_path: '/c/u.zip', from_cache: false } });
    fireEvent.click(screen.getByRole('button', { name: 'Choose different update' }));
    expect(screen.getByRole('tab', { name: 'From a link' }).getAttribute('aria-selected')).toBe('true');
    expect(linkField().value).toBe('https://example.invalid/u.zip');
  });
});

describe('ReceiveUpdateFlow from the PC', () => {
  it.each([
    { button: 'Browse zip\u2026', options: { multiple: false, title: 'Select update zip', filters: [{ name: 'Update zip', extensions: ['zip'] }] } },
    { button: 'Browse folder\u2026', options: { directory: true, multiple: false, title: 'Select update folder' } },
  ])('"$button" asks the shell for the pack and shows it as chosen from the PC', async ({ button, options }) => {
    const { container } = renderFlow();
    bridge.respond('plugin:dialog|open', 'C:\\Users\\me\\Downloads\\cozy-update');
    fireEvent.click(screen.getByRole('tab', { name: 'From my PC' }));
    fireEvent.click(screen.getByRole('button', { name: button }));
    await settle();
    expect(sentArgs('plugin:dialog|open')).toEqual([{ options }]);
    expect(container.querySelector('.update-source-selected-meta')?.textContent).toBe('From my PC');
    expect(container.querySelector('.update-source-selected-detail')?.textContent).toBe('C:\\Users\\me\\Downloads\\cozy-update');
  });

  it('a cancelled dialog chooses nothing', async () => {
    const { container } = renderFlow();
    bridge.respond('plugin:dialog|open', null);
    fireEvent.click(screen.getByRole('tab', { name: 'From my PC' }));
    fireEvent.click(screen.getByRole('button', { name: 'Browse zip\u2026' }));
    await settle();
    advance(1000);
    expect(container.querySelector('.update-source-selected')).toBeNull();
    expect(bridge.calls.map((call) => call.cmd)).toEqual(['plugin:dialog|open']);
  });

  it('a pack that cannot be read is not shown as ready, and a pack chosen next is again', async () => {
    const { container, onError } = renderFlow();
    await chooseZip('/home/me/Downloads/notes.zip');
    const title = () => container.querySelector('.update-source-selected-title')?.textContent;
    expect(title()).toBe('Update ready to review');
    advance(300);
    expect(title()).toBe('Update ready to review');
    await answer('read_update_pack_manifest_cmd', { reject: 'Zip error: invalid Zip archive: Could not find EOCD' });
    expect(onError).toHaveBeenCalledWith('Zip error: invalid Zip archive: Could not find EOCD');
    expect(title()).toBe('This update could not be read');
    expect(container.querySelector('.update-source-selected-detail')?.textContent).toBe('/home/me/Downloads/notes.zip');
    expect(container.querySelector('.summary-card')).toBeNull();
    expect(applyButton().disabled).toBe(true);

    fireEvent.click(screen.getByRole('button', { name: 'Choose different update' }));
    await chooseZip();
    expect(title()).toBe('Update ready to review');
    advance(300);
    await answer('read_update_pack_manifest_cmd', { resolve: manifest });
    expect(title()).toBe('Update ready to review');
  });

  it('shortens a long chosen path in the middle to 72 characters and keeps the whole path as its tooltip', async () => {
    const long = `/home/me/${'deep/'.repeat(20)}cozy-update.zip`;
    const { container } = renderFlow();
    await chooseZip(long);
    const detail = container.querySelector('.update-source-selected-detail') as HTMLElement;
    expect(detail.textContent).toBe(`${long.slice(0, 35)}\u2026${long.slice(long.length - 34)}`);
    expect(detail.title).toBe(long);
  });
});

describe('ReceiveUpdateFlow reading and previewing', () => {
  it('reads the manifest 300 ms after the choice and previews 300 ms after the manifest, then shows the summary', async () => {
    const { container } = renderFlow();
    await chooseZip();
    advance(299);
    expect(bridge.callsOf('read_update_pack_manifest_cmd')).toEqual([]);
    expect(banners(container)).toEqual([]);
    advance(1);
    expect(sentArgs('read_update_pack_manifest_cmd')).toEqual([{ packPath: '/home/me/Downloads/cozy-update.zip' }]);
    expect(banners(container)).toEqual(['Reading update\u2026']);
    await answer('read_update_pack_manifest_cmd', { resolve: manifest });
    expect(banners(container)).toEqual([]);
    advance(299);
    expect(bridge.callsOf('preview_import_update_cmd')).toEqual([]);
    advance(1);
    expect(sentArgs('preview_import_update_cmd')).toEqual([
      { targetPath: '/cf/Cozy Farm', packPath: '/home/me/Downloads/cozy-update.zip' },
    ]);
    expect(banners(container)).toEqual(['Checking what still needs to change\u2026']);
    expect(applyButton().disabled).toBe(true);

    await answer('preview_import_update_cmd', {
      resolve: [change('added', 'lithium'), change('replaced', 'sodium', { previous_file_name: 'sodium-1.0.jar' }), change('removed', 'optifine')],
    });
    const card = container.querySelector('.summary-card') as HTMLElement;
    expect(card.className).toBe('summary-card summary-card-default');
    expect(card.querySelector('.summary-card-title')?.textContent).toBe('What will change');
    expect(Array.from(card.querySelectorAll('.stat-chip')).map((chip) => chip.textContent)).toEqual([
      '+1 added',
      '1 replaced',
      '\u22121 removed',
    ]);
    expect(card.querySelector('.reassurance-text')?.textContent).toBe(
      'Your worlds and config files stay the same \u2014 only mods are updated.',
    );
    expect(card.querySelector('summary')?.textContent).toBe("What's changing (3)");
    expect(card.querySelector('.change-mod-detail')?.textContent).toBe(' (was sodium-1.0.jar)');
    expect(applyButton().disabled).toBe(false);
    expect(banners(container)).toEqual([]);
  });

  it.each([
    { count: 12, open: true },
    { count: 13, open: false },
  ])('with $count pending changes the change list is open at first: $open', async ({ count, open }) => {
    const { container } = renderFlow();
    await reachReview(Array.from({ length: count }, (_, index) => change('updated', `mod${index}`)));
    expect((container.querySelector('.summary-card details') as HTMLDetailsElement).open).toBe(open);
  });

  it('a pack already applied shows "Already applied" without chips or change list and keeps Apply disabled', async () => {
    const { container } = renderFlow();
    await reachReview([]);
    const card = container.querySelector('.summary-card') as HTMLElement;
    expect(card.querySelector('.summary-card-title')?.textContent).toBe('Already applied');
    expect(card.querySelector('.summary-card-body')?.innerHTML).toBe(
      '<p class="reassurance-text">This update is already applied to your modpack. Nothing else will change.</p>',
    );
    expect(applyButton().disabled).toBe(true);
    fireEvent.click(applyButton());
    await settle();
    expect(bridge.callsOf('plugin:dialog|message')).toEqual([]);
  });

  it('clearing the choice while the manifest is read ends "Reading update…" at once and drops the late answer', async () => {
    const { container } = renderFlow();
    await chooseZip();
    advance(300);
    fireEvent.click(screen.getByRole('button', { name: 'Choose different update' }));
    expect(banners(container)).toEqual([]);
    await answer('read_update_pack_manifest_cmd', { resolve: manifest });
    advance(1000);
    expect(bridge.callsOf('preview_import_update_cmd')).toEqual([]);
    expect(container.querySelector('.summary-card')).toBeNull();
  });

  it('clearing the modpack while the preview runs removes its banner at once, and the late answer changes nothing', async () => {
    const { container, rerender, onError } = renderFlow();
    await chooseZip();
    advance(300);
    await answer('read_update_pack_manifest_cmd', { resolve: manifest });
    advance(300);
    rerender({ sourcePath: '', instance: undefined });
    expect(banners(container)).toEqual([]);
    await answer('preview_import_update_cmd', { reject: 'late failure' });
    expect(onError).not.toHaveBeenCalled();
    expect(container.querySelector('.summary-card')).toBeNull();
  });

  it('a newly selected modpack is previewed after 300 ms without reading the pack again, the old changes shown meanwhile', async () => {
    const { container, rerender } = renderFlow();
    await reachReview([change('added', 'lithium')]);
    rerender({ sourcePath: '/cf/Other', sourceName: 'Other', instance: instanceInfo('Other', '/cf/Other', 1) });
    expect(container.querySelector('.summary-card-title')?.textContent).toBe('What will change');
    advance(300);
    expect(bridge.callsOf('read_update_pack_manifest_cmd')).toHaveLength(1);
    expect(sentArgs('preview_import_update_cmd').at(-1)).toEqual({
      targetPath: '/cf/Other',
      packPath: '/home/me/Downloads/cozy-update.zip',
    });
    expect(container.querySelector('.stat-chip')?.textContent).toBe('+1 added');
    await answer('preview_import_update_cmd', { resolve: [] });
    expect(container.querySelector('.summary-card-title')?.textContent).toBe('Already applied');
  });

  it.each([
    {
      name: 'manifest read',
      step: 'read_update_pack_manifest_cmd',
      text: 'Zip error: invalid Zip archive: no end of central directory',
      title: 'This update could not be read',
    },
    {
      name: 'preview',
      step: 'preview_import_update_cmd',
      text: 'Invalid instance: No mods/ folder in /cf/Cozy Farm',
      title: 'Update ready to review',
    },
  ])('a failed $name goes to onError and leaves no summary, with the pack still chosen', async ({ step, text, title }) => {
    const { container, onError } = renderFlow();
    await chooseZip();
    advance(300);
    if (step === 'preview_import_update_cmd') {
      await answer('read_update_pack_manifest_cmd', { resolve: manifest });
      advance(300);
    }
    await answer(step, { reject: text });
    expect(onError).toHaveBeenCalledWith(text);
    expect(banners(container)).toEqual([]);
    expect(container.querySelector('.summary-card')).toBeNull();
    expect(container.querySelector('.update-source-selected-title')?.textContent).toBe(title);
    expect(applyButton().disabled).toBe(true);
  });
});

describe('ReceiveUpdateFlow brings the summary into view', () => {
  it.each([
    { name: 'below the view', top: 900, scrolls: true },
    { name: 'in view with its button', top: 300, scrolls: false },
  ])('a summary $name as it arrives is brought into view with "Apply update", once, and held there', async ({ top, scrolls }) => {
    // The summary and the action row below it; everything else at the top.
    const layout = fakeLayout((element) => {
      if (element.classList.contains('summary-card')) return { top, bottom: top + 200 };
      if (element.classList.contains('picker-actions')) return { top: top + 210, bottom: top + 256 };
      return { top: 0, bottom: 10 };
    });
    try {
      const { container, rerender } = renderFlow();
      await reachReview([change('added', 'lithium'), change('removed', 'optifine')]);
      const card = container.querySelector('.summary-card');
      const actions = container.querySelector('.workflow-panel > .picker-actions');
      // The button first, then the card's top, which wins when the two do not fit together.
      expect(layout.scrolled).toEqual(
        scrolls
          ? [
              { element: actions, options: { block: 'nearest' } },
              { element: card, options: { block: 'nearest' } },
            ]
          : [],
      );
      expect(holding()).toBe(true);
      // A later answer for the same card (another modpack chosen above) does not bring it again.
      rerender({ sourcePath: '/cf/Other' });
      advance(300);
      await answer('preview_import_update_cmd', { resolve: [change('added', 'lithium')] });
      expect(container.querySelector('.summary-card')).toBe(card);
      expect(layout.scrolled).toHaveLength(scrolls ? 2 : 0);
    } finally {
      layout.restore();
    }
  });
});

describe('ReceiveUpdateFlow applying', () => {
  it("shows the import's progress in its screen's status bar and never moves the page", async () => {
    const scrolled: unknown[] = [];
    Element.prototype.scrollIntoView = function scrollIntoView(options?: unknown) {
      scrolled.push(options);
    };
    const slot = document.body.appendChild(document.createElement('div'));
    try {
      const { container } = renderFlow({}, slot);
      await reachReview([change('added', 'lithium'), change('added', 'sodium')]);
      bridge.respond('plugin:dialog|message', 'Apply');
      fireEvent.click(applyButton());
      await settle();
      expect(banners(slot)).toEqual(['Applying update\u2026']);
      expect(banners(container)).toEqual([]);
      const listen = bridge.callsOf('plugin:event|listen')[0]!.args;
      act(() =>
        window.__KIV_IPC__!.runCallback(Number(listen.handler), {
          event: 'import-progress',
          id: 1,
          payload: { phase: 'download', current: 2, total: 2, file_name: 'sodium.jar' },
        }),
      );
      expect(banners(slot)).toEqual(['Downloading mod 2 of 2\u2026']);
      expect(slot.querySelector('.loading-progress')?.getAttribute('aria-label')).toBe('100% complete');
      // The steps are followed by the modpack: no room is kept in the flow for a banner.
      expect(container.querySelector('.workflow-panel > .step-list')?.nextElementSibling?.className).toBe(
        'path-picker linked-instance-field',
      );
      expect(scrolled).toEqual([]);
    } finally {
      delete (Element.prototype as Partial<Element>).scrollIntoView;
      slot.remove();
    }
  });

  it.each([
    { name: 'several changes', sourceName: 'Cozy Farm', changes: 3, message: 'Apply this update to Cozy Farm? 3 mods will change.' },
    { name: 'one change', sourceName: 'Cozy Farm', changes: 1, message: 'Apply this update to Cozy Farm? 1 mod will change.' },
    { name: 'an empty pack name', sourceName: '', changes: 2, message: 'Apply this update to your modpack? 2 mods will change.' },
  ])('asks before applying with $name, and a declined question changes nothing', async ({ sourceName, changes, message }) => {
    const { container } = renderFlow({ sourceName });
    await reachReview(Array.from({ length: changes }, (_, index) => change('added', `m${index}`)));
    bridge.respond('plugin:dialog|message', 'Cancel');
    fireEvent.click(applyButton());
    await settle();
    expect(sentArgs('plugin:dialog|message')).toEqual([
      { message, title: 'Apply update?', kind: 'warning', buttons: { OkCancelCustom: ['Apply', 'Cancel'] } },
    ]);
    expect(bridge.callsOf('plugin:event|listen')).toEqual([]);
    expect(bridge.callsOf('import_update_pack_cmd')).toEqual([]);
    expect(banners(container)).toEqual([]);
  });

  it('subscribes before importing, shows every progress report, then the result and the refreshed preview', async () => {
    const { container, onError } = renderFlow();
    await reachReview([change('added', 'lithium'), change('updated', 'sodium'), change('removed', 'optifine')]);
    bridge.respond('plugin:dialog|message', 'Apply');
    // The subscription answers only when the test says so, to show the import waits for it.
    let listenAnswer: (id: number) => void = () => undefined;
    bridge.respond('plugin:event|listen', () => new Promise((resolve) => (listenAnswer = resolve)));
    fireEvent.click(applyButton());
    await settle();
    expect(banners(container)).toEqual(['Applying update\u2026']);
    expect(applyButton().disabled).toBe(true);
    expect(screen.getByRole('button', { name: 'Choose different update' })).toHaveProperty('disabled', true);
    const listen = bridge.callsOf('plugin:event|listen')[0]!.args;
    expect(listen).toMatchObject({ event: 'import-progress', target: { kind: 'Any' } });
    expect(typeof listen.handler).toBe('number');
    expect(bridge.callsOf('import_update_pack_cmd')).toEqual([]);

    await act(async () => listenAnswer(7));
    await settle();
    expect(sentArgs('import_update_pack_cmd')).toEqual([
      { targetPath: '/cf/Cozy Farm', packPath: '/home/me/Downloads/cozy-update.zip', dryRun: false },
    ]);
    // Events reach the handler the shell registered, as runCallback delivers them.
    const deliver = (payload: unknown) =>
      act(() => window.__KIV_IPC__!.runCallback(Number(listen.handler), { event: 'import-progress', id: 7, payload }));
    deliver({ phase: 'download', current: 1, total: 3, file_name: 'lithium-secret-name.jar' });
    expect(banners(container)).toEqual(['Downloading mod 1 of 3\u2026']);
    expect(screen.getByLabelText('33% complete')).not.toBeNull();
    expect(container.textContent).not.toContain('lithium-secret-name');
    deliver({ phase: 'verify', current: 2, total: 3 });
    expect(banners(container)).toEqual(['Downloading mod 1 of 3\u2026']);
    expect(screen.getByLabelText('67% complete')).not.toBeNull();
    deliver({ phase: 'apply', current: 1, total: 1 });
    expect(banners(container)).toEqual(['Applying changes to your modpack\u2026']);
    expect(screen.getByLabelText('100% complete')).not.toBeNull();
    deliver({ phase: 'apply', current: 0, total: 0 });
    expect(container.querySelector('.loading-progress')).toBeNull();

    const refreshesBefore = bridge.callsOf('preview_import_update_cmd').length;
    await answer('import_update_pack_cmd', {
      resolve: { result: importResult({ copied: ['lithium-2.0.jar'], removed: ['a.jar', 'b.jar'], downloaded: ['lithium-2.0.jar'] }) },
    });
    // The preview is asked again at once, without its pause.
    expect(bridge.callsOf('preview_import_update_cmd')).toHaveLength(refreshesBefore + 1);
    expect(bridge.callsOf('plugin:event|unlisten')).toEqual([]);
    await answer('preview_import_update_cmd', { resolve: [] });
    expect(sentArgs('plugin:event|unlisten')).toEqual([{ event: 'import-progress', eventId: 7 }]);
    await settle();
    expect(banners(container)).toEqual([]);
    const result = container.querySelector('.success-card') as HTMLElement;
    expect(result.querySelector('h3')?.textContent).toBe('Update applied');
    expect(Array.from(result.querySelectorAll('p')).map((p) => [p.className, p.textContent])).toEqual([
      ['', '1 mod added or updated, 2 removed, 1 downloaded.'],
      ['hint-text', 'Launch your game as usual.'],
    ]);
    expect(result.querySelector('.success-card-actions')).toBeNull();
    expect(container.querySelector('.summary-card-title')?.textContent).toBe('Already applied');
    expect(applyButton().disabled).toBe(true);
    expect(onError).not.toHaveBeenCalled();
  });

  it('a result that only skipped shows "Already up to date"', async () => {
    const { container } = renderFlow();
    await reachReview([change('added', 'lithium')]);
    bridge.respond('plugin:dialog|message', 'Apply');
    bridge.respond('import_update_pack_cmd', { result: importResult({ skipped: ['This update is already applied to your modpack.'] }) });
    bridge.respond('preview_import_update_cmd', []);
    fireEvent.click(applyButton());
    await settle();
    const result = container.querySelector('.success-card') as HTMLElement;
    expect(result.querySelector('h3')?.textContent).toBe('Already up to date');
    expect(result.querySelector('p')?.textContent).toBe('This update was already applied to your modpack.');
  });

  it('per-file errors go to onError joined by line feeds, without a result card, and the preview is refreshed', async () => {
    const { container, onError } = renderFlow();
    await reachReview([change('added', 'lithium'), change('added', 'jei')]);
    bridge.respond('plugin:dialog|message', 'Apply');
    bridge.respond('import_update_pack_cmd', {
      result: importResult({ copied: ['lithium-2.0.jar'], errors: ['jei-2.0.jar: SHA-256 mismatch', 'b.jar: Access is denied'] }),
    });
    bridge.respond('preview_import_update_cmd', [change('added', 'jei')]);
    fireEvent.click(applyButton());
    await settle();
    expect(onError).toHaveBeenCalledWith('jei-2.0.jar: SHA-256 mismatch\nb.jar: Access is denied');
    expect(container.querySelector('.success-card')).toBeNull();
    expect(Array.from(container.querySelectorAll('.stat-chip')).map((chip) => chip.textContent)).toEqual(['+1 added']);
    expect(bridge.callsOf('plugin:event|unlisten')).toHaveLength(1);
    expect(applyButton().disabled).toBe(false);
  });

  it.each([
    { name: 'the import', failing: 'import_update_pack_cmd', refreshes: 0 },
    { name: 'the refreshed preview', failing: 'preview_import_update_cmd', refreshes: 1 },
  ])('a failure of $name goes to onError, keeps the summary as it was and leaves the importing state', async ({ failing, refreshes }) => {
    const { container, onError } = renderFlow();
    await reachReview([change('added', 'lithium')]);
    const before = bridge.callsOf('preview_import_update_cmd').length;
    bridge.respond('plugin:dialog|message', 'Apply');
    bridge.respond('import_update_pack_cmd', { result: importResult({ copied: ['lithium-2.0.jar'] }) });
    bridge.fail(failing, 'IO error: The device is not ready. (os error 21)');
    fireEvent.click(applyButton());
    await settle();
    expect(onError).toHaveBeenCalledWith('IO error: The device is not ready. (os error 21)');
    expect(bridge.callsOf('preview_import_update_cmd')).toHaveLength(before + refreshes);
    expect(container.querySelector('.stat-chip')?.textContent).toBe('+1 added');
    expect(bridge.callsOf('plugin:event|unlisten')).toHaveLength(1);
    expect(banners(container)).toEqual([]);
    expect(applyButton().disabled).toBe(false);
  });

  it.each([
    { name: 'copied jars', result: { copied: ['lithium-2.0.jar'] }, rescans: 1 },
    { name: 'overwritten jars', result: { overwritten: ['lithium-2.0.jar'] }, rescans: 1 },
    { name: 'jars put aside', result: { removed: ['optifine-1.0.jar'] }, rescans: 1 },
    { name: 'per-file errors beside a copied jar', result: { copied: ['a.jar'], errors: ['b.jar: Access is denied'] }, rescans: 1 },
    { name: 'only skipped entries', result: { skipped: ['This update is already applied to your modpack.'] }, rescans: 0 },
  ])('an import with $name asks for a new scan of the modpack $rescans time(s)', async ({ result, rescans }) => {
    const onInstanceChanged = vi.fn<(folder: string) => void>();
    renderFlow({ onInstanceChanged });
    await reachReview([change('added', 'lithium')]);
    bridge.respond('plugin:dialog|message', 'Apply');
    bridge.respond('import_update_pack_cmd', { result: importResult(result) });
    bridge.respond('preview_import_update_cmd', []);
    fireEvent.click(applyButton());
    await settle();
    expect(bridge.callsOf('import_update_pack_cmd')).toHaveLength(1);
    expect(onInstanceChanged.mock.calls).toEqual(Array.from({ length: rescans }, () => ['/cf/Cozy Farm']));
  });

  it('a refused subscription starts no import', async () => {
    const { container, onError } = renderFlow();
    await reachReview([change('added', 'lithium')]);
    bridge.respond('plugin:dialog|message', 'Apply');
    bridge.fail('plugin:event|listen', 'Command plugin:event|listen not allowed by ACL');
    fireEvent.click(applyButton());
    await settle();
    expect(onError).toHaveBeenCalledWith('Command plugin:event|listen not allowed by ACL');
    expect(bridge.callsOf('import_update_pack_cmd')).toEqual([]);
    expect(banners(container)).toEqual([]);
    expect(applyButton().disabled).toBe(false);
  });

  it('a download notice still counting down does not clear the status of an import started meanwhile', async () => {
    const { container } = renderFlow();
    fireEvent.change(linkField(), { target: { value: 'https://example.invalid/u.zip' } });
    fireEvent.click(screen.getByRole('button', { name: 'Download' }));
    await answer('download_update_pack_from_url_cmd', { resolve: { local_path: '/c/u.zip', from_cache: true } });
    advance(300);
    await answer('read_update_pack_manifest_cmd', { resolve: manifest });
    advance(300);
    await answer('preview_import_update_cmd', { resolve: [change('added', 'lithium')] });
    bridge.respond('plugin:dialog|message', 'Apply');
    fireEvent.click(applyButton());
    await settle();
    expect(banners(container)).toEqual(['Applying update\u2026']);
    advance(3000);
    expect(banners(container)).toEqual(['Applying update\u2026']);
  });

  it('a refreshed preview for a modpack no longer selected does not replace the changes of the one selected now', async () => {
    const { container, rerender } = renderFlow();
    await reachReview([change('added', 'lithium')]);
    bridge.respond('plugin:dialog|message', 'Apply');
    bridge.respond('import_update_pack_cmd', { result: importResult({ copied: ['lithium-2.0.jar'] }) });
    fireEvent.click(applyButton());
    await settle();
    rerender({ sourcePath: '/cf/Other', sourceName: 'Other', instance: instanceInfo('Other', '/cf/Other', 1) });
    const refresh = bridge.pending('preview_import_update_cmd').find((call) => call.args.targetPath === '/cf/Cozy Farm');
    await act(async () => refresh!.resolve([]));
    await settle();
    expect(container.querySelector('.summary-card-title')?.textContent).toBe('What will change');
    advance(300);
    await answer('preview_import_update_cmd', { resolve: [change('removed', 'jei'), change('removed', 'emi')] });
    expect(Array.from(container.querySelectorAll('.stat-chip')).map((chip) => chip.textContent)).toEqual(['\u22122 removed']);
  });

  it('an import still running when the flow is removed reports its errors and asks nothing more', async () => {
    const { unmount, onError } = renderFlow();
    await reachReview([change('added', 'lithium')]);
    const previews = bridge.callsOf('preview_import_update_cmd').length;
    bridge.respond('plugin:dialog|message', 'Apply');
    fireEvent.click(applyButton());
    await settle();
    unmount();
    await answer('import_update_pack_cmd', { resolve: { result: importResult({ errors: ['x.jar: locked'] }) } });
    expect(onError).toHaveBeenCalledWith('x.jar: locked');
    expect(bridge.callsOf('preview_import_update_cmd')).toHaveLength(previews);
    expect(bridge.callsOf('plugin:event|unlisten')).toHaveLength(1);
  });

  it('shows names and paths with markup as text', async () => {
    const name = '<img src=x onerror=alert(1)>';
    const { container } = renderFlow({
      sourceName: name,
      instance: { ...cozy, name, minecraft_version: '<b>1.20</b>' },
      sourcePath: '/cf/<script>x</script>',
    });
    await reachReview([change('added', '<i>evil</i>', { file_name: '<b>evil</b>.jar' })], '/p/<b>pack</b>.zip');
    expect(container.querySelectorAll('img, b, i, script')).toHaveLength(0);
    expect(container.querySelector('.linked-instance-name')?.textContent).toBe(name);
    expect(container.querySelector('.change-mod-name')?.textContent).toBe('<i>evil</i>');
  });
});

describe('importResultLine', () => {
  it.each([
    { name: 'one copied, two removed, one downloaded', result: { copied: ['a'], removed: ['b', 'c'], downloaded: ['a'] }, line: '1 mod added or updated, 2 removed, 1 downloaded.' },
    { name: 'only one removal', result: { removed: ['b'] }, line: '0 mods added or updated, 1 removed.' },
    {
      name: 'two added, one updated over its old jar, one replaced: each jar once',
      result: { copied: ['a.jar', 'b.jar', 'u.jar', 'r.jar'], overwritten: ['u.jar'], removed: ['old-r.jar', 'x.jar'] },
      line: '4 mods added or updated, 2 removed.',
    },
    {
      name: 'an overwritten jar whose copy failed still counts',
      result: { copied: ['a.jar'], overwritten: ['a.jar', 'b.jar'] },
      line: '2 mods added or updated.',
    },
    { name: 'a missing downloaded list', result: { overwritten: ['b'], downloaded: undefined }, line: '1 mod added or updated.' },
  ])('$name', ({ result, line }) => {
    expect(importResultLine(importResult(result as Partial<ImportResult>))).toBe(line);
  });
});
