import { act, fireEvent, render, screen } from '@testing-library/react';
import { describe, expect, it, vi } from 'vitest';
import { SettingsPanel } from './SettingsPanel';
import { fakeBridgeForEachTest } from '../../test/fakeBridge';
import { flush } from '../../test/flush';
import { fakeLayout } from '../../test/layout';

const bridge = fakeBridgeForEachTest();

const keyField = () => screen.getByLabelText('CurseForge key (optional)') as HTMLInputElement;
const saveButton = () => screen.getByRole('button', { name: /^Sav/ }) as HTMLButtonElement;
const savesSent = () => bridge.callsOf('save_app_settings_cmd').map((call) => call.args);

async function renderLoaded(settings: unknown, appVersion = '1.8.8') {
  bridge.respond('get_app_settings_cmd', settings);
  const view = render(<SettingsPanel appVersion={appVersion} onClose={() => undefined} />);
  await flush();
  return view;
}

describe('SettingsPanel', () => {
  it('shows "Loading…" until the settings answer, then the form with the stored key masked', async () => {
    const onClose = vi.fn();
    const { container } = render(<SettingsPanel appVersion="1.8.8" onClose={onClose} />);
    expect(container.firstElementChild?.className).toBe('panel settings-panel');
    expect(screen.getByRole('heading', { level: 2 }).textContent).toBe('Settings');
    expect(container.querySelector('.settings-header button')?.className).toBe('btn btn-secondary btn-small');
    expect(Array.from(container.querySelectorAll('section > p')).map((p) => [p.className, p.textContent])).toEqual([
      ['hint-text', 'Loading\u2026'],
    ]);
    expect(container.querySelector('input')).toBeNull();
    expect(bridge.calls).toEqual([{ cmd: 'get_app_settings_cmd', args: {} }]);

    await act(async () => {
      bridge.pending('get_app_settings_cmd')[0]!.resolve({ curseforge_api_key: '  $2a$10$stored key ' });
    });
    const field = keyField();
    expect(field.value).toBe('  $2a$10$stored key ');
    expect(field.type).toBe('password');
    expect(field.id).toBe('settings-cf-key');
    expect(field.className).toBe('text-input');
    expect(field.getAttribute('autocomplete')).toBe('off');
    expect(field.placeholder).toBe('Paste key here');
    // The key is never shown in clear anywhere else.
    expect(container.textContent).not.toContain('stored key');

    expect(screen.getByRole('heading', { level: 3 }).textContent).toBe('App updates');
    expect(screen.getByRole('button', { name: 'Check for updates' }).className).toBe('btn btn-secondary');
    expect(Array.from(container.querySelectorAll('p')).map((p) => [p.className, p.textContent])).toEqual([
      [
        'panel-subtitle',
        "You're on v1.8.8. KIV checks for updates when it starts. Choosing Install closes KIV, updates it silently, " +
          "then restarts it automatically \u2014 wait for that restart and don't open KIV yourself mid-update.",
      ],
      ['panel-subtitle', 'Optional: improves downloads for CurseForge-only mods. Stored only on this PC.'],
      [
        'hint-text',
        'Get a key if some mods fail to download during updates. You can also set KIV_CURSEFORGE_API_KEY in the environment.',
      ],
    ]);
    expect(container.querySelector('label.field-label')?.getAttribute('for')).toBe('settings-cf-key');
    expect(container.querySelector('.hint-text code')?.textContent).toBe('KIV_CURSEFORGE_API_KEY');
    const link = screen.getByRole('link', { name: 'Get a key' }) as HTMLAnchorElement;
    expect(link.href).toMatch(/^https:\/\//);
    expect(link.target).toBe('_blank');
    expect(link.rel).toBe('noreferrer');
    expect(saveButton().textContent).toBe('Save');
    expect(saveButton().className).toBe('btn btn-primary');

    fireEvent.click(screen.getByRole('button', { name: 'Close' }));
    expect(onClose).toHaveBeenCalledTimes(1);
  });

  it.each([
    { name: 'an empty reply', reply: {} },
    { name: 'a null key', reply: { curseforge_api_key: null } },
  ])('loads $name as an empty field', async ({ reply }) => {
    await renderLoaded(reply);
    expect(keyField().value).toBe('');
  });

  it('starts the updates paragraph with its fixed sentence when the version text is empty', async () => {
    const { container } = await renderLoaded({}, '');
    expect(container.querySelector('.subsection .panel-subtitle')?.textContent).toMatch(/^KIV checks for updates/);
  });

  it.each([
    { name: 'blanks at both ends', typed: '  cf-key-123\t', sent: 'cf-key-123' },
    { name: 'only white space', typed: ' \t\u00a0\u2003\u3000 ', sent: null },
    { name: 'an empty field', typed: '', sent: null },
    { name: 'a key without white space', typed: 'abc', sent: 'abc' },
    { name: 'next-line characters at both ends', typed: '\u0085cf-key-123\u0085', sent: 'cf-key-123' },
    { name: 'only a next-line character', typed: '\u0085', sent: null },
    { name: 'a zero-width no-break space, which the core keeps', typed: 'cf-key-123\ufeff', sent: 'cf-key-123\ufeff' },
  ])('saves a field with $name trimmed, or as null, and keeps the typed text', async ({ typed, sent }) => {
    const { container } = await renderLoaded({ curseforge_api_key: 'old' });
    fireEvent.change(keyField(), { target: { value: typed } });
    fireEvent.click(saveButton());
    expect(saveButton().textContent).toBe('Saving\u2026');
    expect(saveButton().disabled).toBe(true);
    await act(async () => {
      bridge.pending('save_app_settings_cmd')[0]!.resolve(null);
    });
    expect(savesSent()).toEqual([{ settings: { curseforge_api_key: sent } }]);
    expect(keyField().value).toBe(typed);
    expect(saveButton().textContent).toBe('Save');
    expect(saveButton().disabled).toBe(false);
    const saved = container.querySelector('.success-text') as HTMLElement;
    expect([saved.className, saved.textContent]).toEqual(['hint-text success-text', 'Saved.']);
  });

  it('removes "Saved." while a second save runs and shows it again after', async () => {
    const { container } = await renderLoaded({});
    fireEvent.click(saveButton());
    await act(async () => bridge.pending('save_app_settings_cmd')[0]!.resolve(null));
    fireEvent.change(keyField(), { target: { value: 'edited' } });
    expect(container.querySelector('.success-text')?.textContent).toBe('Saved.');
    fireEvent.click(saveButton());
    expect(container.querySelector('.success-text')).toBeNull();
    await act(async () => bridge.pending('save_app_settings_cmd')[0]!.resolve(null));
    expect(container.querySelector('.success-text')?.textContent).toBe('Saved.');
  });

  it('brings "Saved." and a failed save\'s text into view as each arrives below a small window', async () => {
    // "Save" stands at the bottom of the view; what appears below it is out of view.
    const layout = fakeLayout((element) =>
      element.matches('.success-text, .error-text') ? { top: 770, bottom: 790 } : { top: 0, bottom: 10 },
    );
    try {
      const { container } = await renderLoaded({});
      fireEvent.click(saveButton());
      await act(async () => bridge.pending('save_app_settings_cmd')[0]!.resolve(null));
      const saved = container.querySelector('.success-text');
      expect(layout.scrolled).toEqual([{ element: saved, options: { block: 'nearest' } }]);
      fireEvent.change(keyField(), { target: { value: 'edited' } });
      expect(layout.scrolled).toHaveLength(1);

      bridge.fail('save_app_settings_cmd', 'Permission denied (os error 13)');
      fireEvent.click(saveButton());
      await flush();
      const failed = container.querySelector('.error-text');
      expect(failed?.textContent).toBe('Permission denied (os error 13)');
      expect(layout.scrolled.map((entry) => entry.element)).toEqual([saved, failed]);
    } finally {
      layout.restore();
    }
  });

  it('shows a failed save inside, keeps the field for another try and clears the error on the next save', async () => {
    const { container } = await renderLoaded({});
    fireEvent.change(keyField(), { target: { value: 'k' } });
    bridge.fail('save_app_settings_cmd', 'Permission denied (os error 13)');
    fireEvent.click(saveButton());
    await flush();
    const failure = container.querySelector('.error-text') as HTMLElement;
    expect([failure.className, failure.textContent]).toEqual(['hint-text error-text', 'Permission denied (os error 13)']);
    expect(container.querySelector('.success-text')).toBeNull();
    expect(keyField().value).toBe('k');

    bridge.respond('save_app_settings_cmd', null);
    fireEvent.click(saveButton());
    expect(container.querySelector('.error-text')).toBeNull();
    await flush();
    expect(container.querySelector('.success-text')?.textContent).toBe('Saved.');
  });

  it('shows a failed load inside with an empty field, and saving that field removes the key', async () => {
    bridge.fail('get_app_settings_cmd', 'poisoned lock: another task failed inside');
    const { container } = render(<SettingsPanel appVersion="1.8.8" onClose={() => undefined} />);
    await flush();
    expect(container.querySelector('.error-text')?.textContent).toBe('poisoned lock: another task failed inside');
    expect(keyField().value).toBe('');
    bridge.respond('save_app_settings_cmd', null);
    fireEvent.click(saveButton());
    await flush();
    expect(savesSent()).toEqual([{ settings: { curseforge_api_key: null } }]);
  });

  it('"Check for updates" shows a new update dialog each time, beside a running save', async () => {
    const { container } = await renderLoaded({});
    fireEvent.click(saveButton());
    fireEvent.click(screen.getByRole('button', { name: 'Check for updates' }));
    expect(screen.getByRole('dialog').querySelector('.panel-subtitle')?.textContent).toBe('Checking for updates\u2026');
    fireEvent.click(screen.getByRole('button', { name: 'Skip' }));
    expect(screen.queryByRole('dialog')).toBeNull();
    expect(saveButton().textContent).toBe('Saving\u2026');
    fireEvent.click(screen.getByRole('button', { name: 'Check for updates' }));
    expect(bridge.callsOf('check_app_update_cmd')).toHaveLength(2);
    expect(container.querySelector('.modal-backdrop')).not.toBeNull();
  });
});
