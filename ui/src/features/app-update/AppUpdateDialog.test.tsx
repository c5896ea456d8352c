import { act, fireEvent, render, screen } from '@testing-library/react';
import { describe, expect, it, vi } from 'vitest';
import { AppUpdateDialog } from './AppUpdateDialog';
import { fakeBridgeForEachTest } from '../../test/fakeBridge';
import type { AppUpdateCheckResult } from '../../lib/types';

const bridge = fakeBridgeForEachTest({ fakeTimers: true });

const feed = {
  slug: 'kiv',
  version: '1.9.0',
  published_at: null,
  downloads: { nsis: { url: 'https://example.invalid/KIV_1.9.0_setup.exe', filename: 'KIV_1.9.0_setup.exe', sha256: 'ab'.repeat(32) } },
  notes: 'kept as received',
};

function checkResult(status: string, current = '1.8.8', latest = '1.9.0'): AppUpdateCheckResult {
  return { status, current_version: current, latest_version: latest, feed } as unknown as AppUpdateCheckResult;
}

async function answerCheck(reply: { resolve?: unknown; reject?: unknown }) {
  const call = bridge.pending('check_app_update_cmd').at(-1);
  if (!call) throw new Error('no check is pending');
  await act(async () => {
    if ('reject' in reply) call.reject(reply.reject);
    else call.resolve(reply.resolve);
    await Promise.resolve();
  });
}

const dialogBox = () => screen.queryByRole('dialog');
const buttonTexts = () => screen.queryAllByRole('button').map((button) => [button.textContent, button.className]);

describe('AppUpdateDialog', () => {
  it('shows "Checking for updates…" at once in a modal over the window and checks once', () => {
    const { container } = render(<AppUpdateDialog onClose={() => undefined} />);
    const backdrop = container.firstElementChild as HTMLElement;
    expect(backdrop.className).toBe('modal-backdrop');
    expect(backdrop.getAttribute('role')).toBe('presentation');
    const box = dialogBox() as HTMLElement;
    expect(box.className).toBe('modal-dialog update-check-dialog');
    expect(box.getAttribute('aria-modal')).toBe('true');
    expect(box.getAttribute('aria-labelledby')).toBe('update-check-title');
    expect(screen.getByRole('heading', { level: 2, name: 'App update' }).id).toBe('update-check-title');
    expect(container.querySelector('p.panel-subtitle')?.textContent).toBe('Checking for updates\u2026');
    expect(buttonTexts()).toEqual([
      ['Skip', 'btn btn-secondary'],
      ['Cancel', 'btn btn-secondary'],
    ]);
    expect(box.querySelector('.picker-actions')?.childElementCount).toBe(2);
    expect(bridge.calls).toEqual([{ cmd: 'check_app_update_cmd', args: {} }]);
  });

  it('ignores clicks on the backdrop and key presses', () => {
    const onClose = vi.fn();
    const { container } = render(<AppUpdateDialog onClose={onClose} />);
    fireEvent.click(container.firstElementChild as HTMLElement);
    fireEvent.keyDown(dialogBox() as HTMLElement, { key: 'Escape' });
    expect(dialogBox()).not.toBeNull();
    expect(onClose).not.toHaveBeenCalled();
  });

  it('keeps keyboard focus inside while it is open and gives it back when it closes', async () => {
    // A page behind the dialog, as the screen has, with the control that opened it.
    function Page({ shown }: { shown: boolean }) {
      return (
        <>
          <button type="button">Settings</button>
          {shown ? <AppUpdateDialog onClose={() => undefined} /> : null}
          <input aria-label="Installed modpacks" />
          <button type="button">Create server</button>
        </>
      );
    }
    const { rerender } = render(<Page shown={false} />);
    const opener = screen.getByRole('button', { name: 'Settings' });
    opener.focus();
    rerender(<Page shown />);
    const box = dialogBox() as HTMLElement;
    const focused = () => (document.activeElement as HTMLElement).textContent;
    const tab = (shiftKey = false) => fireEvent.keyDown(document.activeElement ?? document.body, { key: 'Tab', shiftKey });
    expect(focused()).toBe('Skip');

    const reached: (string | null)[] = [];
    for (let press = 0; press < 8; press += 1) {
      tab();
      expect(box.contains(document.activeElement)).toBe(true);
      reached.push(focused());
    }
    expect(reached).toEqual(['Cancel', 'Skip', 'Cancel', 'Skip', 'Cancel', 'Skip', 'Cancel', 'Skip']);
    tab(true);
    expect(focused()).toBe('Cancel');

    // Focus that lands behind the dialog is brought back.
    act(() => screen.getByRole('button', { name: 'Create server' }).focus());
    expect(focused()).toBe('Skip');

    // A new state replaces the focused button: focus moves to the first one of the new state.
    await answerCheck({ resolve: checkResult('update_available') });
    expect(focused()).toBe('Install and restart');
    tab();
    expect(focused()).toBe('Not now');
    tab();
    expect(focused()).toBe('Install and restart');

    fireEvent.click(screen.getByRole('button', { name: 'Not now' }));
    expect(dialogBox()).toBeNull();
    expect(document.activeElement).toBe(opener);
  });

  it('without buttons, focus stays on the dialog box itself', async () => {
    render(
      <>
        <AppUpdateDialog onClose={() => undefined} />
        <button type="button">Behind</button>
      </>,
    );
    await answerCheck({ resolve: checkResult('up_to_date') });
    const box = dialogBox() as HTMLElement;
    expect(document.activeElement).toBe(box);
    fireEvent.keyDown(box, { key: 'Tab' });
    expect(document.activeElement).toBe(box);
    fireEvent.keyDown(box, { key: 'Tab', shiftKey: true });
    expect(document.activeElement).toBe(box);
  });

  it.each(['Skip', 'Cancel'])('"%s" while checking closes at once and the late answer changes nothing', async (label) => {
    const onClose = vi.fn();
    const { container } = render(<AppUpdateDialog onClose={onClose} />);
    fireEvent.click(screen.getByRole('button', { name: label }));
    expect(container.innerHTML).toBe('');
    expect(onClose).toHaveBeenCalledTimes(1);
    await answerCheck({ resolve: checkResult('update_available') });
    act(() => vi.advanceTimersByTime(5000));
    expect(container.innerHTML).toBe('');
    expect(onClose).toHaveBeenCalledTimes(1);
    expect(bridge.calls.map((call) => call.cmd)).toEqual(['check_app_update_cmd']);
  });

  it.each([
    { status: 'up_to_date', current: '1.8.8', text: "You're on the latest version (v1.8.8)." },
    { status: 'ahead_of_feed', current: '2.0.0-dev', text: "You're on the latest version (v2.0.0-dev)." },
  ])('a reply with status $status counts as up to date and closes itself after 1200 ms', async ({ status, current, text }) => {
    const onClose = vi.fn();
    const { container } = render(<AppUpdateDialog onClose={onClose} />);
    await answerCheck({ resolve: checkResult(status, current) });
    const line = container.querySelector('.modal-dialog p') as HTMLElement;
    expect(line.className).toBe('hint-text success-text');
    expect(line.textContent).toBe(text);
    expect(buttonTexts()).toEqual([]);
    act(() => vi.advanceTimersByTime(1199));
    expect(onClose).not.toHaveBeenCalled();
    act(() => vi.advanceTimersByTime(1));
    expect(onClose).toHaveBeenCalledTimes(1);
    expect(container.innerHTML).toBe('');
  });

  it('removed before the automatic close, it calls nothing later', async () => {
    const onClose = vi.fn();
    const { unmount } = render(<AppUpdateDialog onClose={onClose} />);
    await answerCheck({ resolve: checkResult('up_to_date') });
    act(() => vi.advanceTimersByTime(600));
    unmount();
    act(() => vi.advanceTimersByTime(2000));
    expect(onClose).not.toHaveBeenCalled();
  });

  it('offers the update with the versions as received and sends back the very feed', async () => {
    const { container } = render(<AppUpdateDialog onClose={() => undefined} />);
    await answerCheck({ resolve: checkResult('update_available', ' 1.8.8', 'v1.9.0 ') });
    const paragraphs = Array.from(container.querySelectorAll('.modal-dialog p'));
    expect(paragraphs.map((p) => [p.className, p.textContent])).toEqual([
      ['panel-subtitle', 'Version v1.9.0  is available (you have  1.8.8).'],
      [
        'hint-text',
        'If you Install, KIV will close, install the update by itself, then open again automatically. Wait for that ' +
          'restart \u2014 opening KIV yourself while it is updating can interrupt the install.',
      ],
    ]);
    expect(container.querySelector('.hint-text strong')?.textContent).toBe('open again automatically');
    expect(buttonTexts()).toEqual([
      ['Install and restart', 'btn btn-primary'],
      ['Not now', 'btn btn-secondary'],
    ]);

    fireEvent.click(screen.getByRole('button', { name: 'Install and restart' }));
    expect(bridge.callsOf('install_app_update_cmd')).toEqual([{ cmd: 'install_app_update_cmd', args: { feed } }]);
    expect(bridge.callsOf('install_app_update_cmd')[0]!.args.feed).toBe(feed);
    expect(Array.from(container.querySelectorAll('.modal-dialog p')).map((p) => [p.className, p.textContent])).toEqual([
      ['hint-text', 'Downloading and installing the update. KIV will close next, then reopen on its own.'],
      [
        'hint-text error-text',
        'Do not start KIV again until it reopens by itself \u2014 launching it manually during the update can leave you ' +
          'on the old version.',
      ],
    ]);
    expect(buttonTexts()).toEqual([]);

    // A successful install leaves the dialog waiting for the application to end.
    await act(async () => {
      bridge.pending('install_app_update_cmd')[0]!.resolve({ setup_path: 'C:/u/setup.exe', relaunch_path: 'C:/KIV.exe' });
      await Promise.resolve();
    });
    act(() => vi.advanceTimersByTime(10000));
    expect(container.querySelector('.modal-dialog p')?.textContent).toContain('Downloading and installing');
  });

  it('"Not now" closes the offer without installing', async () => {
    const onClose = vi.fn();
    const { container } = render(<AppUpdateDialog onClose={onClose} />);
    await answerCheck({ resolve: checkResult('update_available') });
    fireEvent.click(screen.getByRole('button', { name: 'Not now' }));
    expect(container.innerHTML).toBe('');
    expect(onClose).toHaveBeenCalledTimes(1);
    expect(bridge.callsOf('install_app_update_cmd')).toEqual([]);
  });

  it.each([
    { name: 'a failed check', install: false, text: 'Update feed request failed: timed out after 8 s' },
    { name: 'a failed install', install: true, text: 'SHA-256 mismatch for KIV_1.9.0_setup.exe' },
  ])('$name shows its text inside with "Continue", which closes', async ({ install, text }) => {
    const onClose = vi.fn();
    const { container } = render(<AppUpdateDialog onClose={onClose} />);
    if (install) {
      await answerCheck({ resolve: checkResult('update_available') });
      fireEvent.click(screen.getByRole('button', { name: 'Install and restart' }));
      await act(async () => {
        bridge.pending('install_app_update_cmd')[0]!.reject(text);
        await Promise.resolve();
      });
    } else {
      await answerCheck({ reject: text });
    }
    const line = container.querySelector('.modal-dialog p') as HTMLElement;
    expect([line.className, line.textContent]).toEqual(['hint-text error-text', text]);
    expect(buttonTexts()).toEqual([['Continue', 'btn btn-secondary']]);
    fireEvent.click(screen.getByRole('button', { name: 'Continue' }));
    expect(container.innerHTML).toBe('');
    expect(onClose).toHaveBeenCalledTimes(1);
  });

  it('shows an error text with markup as text', async () => {
    const { container } = render(<AppUpdateDialog />);
    await answerCheck({ reject: '<img src=x onerror=alert(1)> feed broken' });
    expect(container.querySelector('img')).toBeNull();
    expect(container.querySelector('.error-text')?.textContent).toBe('<img src=x onerror=alert(1)> feed broken');
  });

  it.each([
    { name: 'autoStart off', props: { autoStart: false } },
    { name: 'open off', props: { open: false } },
  ])('with $name shows nothing and checks nothing', ({ props }) => {
    const { container } = render(<AppUpdateDialog {...props} />);
    expect(container.innerHTML).toBe('');
    expect(bridge.calls).toEqual([]);
  });

  it('turning open off closes a shown dialog and drops its answer; turning it on again checks anew', async () => {
    const { container, rerender } = render(<AppUpdateDialog open />);
    rerender(<AppUpdateDialog open={false} />);
    expect(container.innerHTML).toBe('');
    rerender(<AppUpdateDialog open />);
    expect(bridge.callsOf('check_app_update_cmd')).toHaveLength(2);
    await act(async () => {
      bridge.pending('check_app_update_cmd')[0]!.resolve(checkResult('update_available'));
      await Promise.resolve();
    });
    expect(container.querySelector('.panel-subtitle')?.textContent).toBe('Checking for updates\u2026');
    await answerCheck({ resolve: checkResult('update_available') });
    expect(screen.getByRole('button', { name: 'Install and restart' })).not.toBeNull();
  });
});
