import { act, fireEvent, render, screen } from '@testing-library/react';
import { describe, expect, it, vi } from 'vitest';
import { PathPicker } from './PathPicker';
import { fakeBridgeForEachTest } from '../test/fakeBridge';

const bridge = fakeBridgeForEachTest();

const flush = () => act(async () => {
  await Promise.resolve();
});

describe('PathPicker', () => {
  it('in folder mode shows the label, an empty read-only field, one Browse… button and the hint', () => {
    render(<PathPicker value="" onChange={() => undefined} label="Or choose a folder" hint="Pick one — any." />);
    const field = screen.getByLabelText('Or choose a folder') as HTMLInputElement;
    expect(field.readOnly).toBe(true);
    expect(field.placeholder).toBe('No folder selected');
    expect(screen.getAllByRole('button').map((button) => button.textContent)).toEqual(['Browse\u2026']);
    expect(screen.getByText('Pick one — any.').className).toBe('hint-text');
  });

  it('in update-pack mode offers the zip and the folder buttons', () => {
    const { container } = render(<PathPicker value="" onChange={() => undefined} label="Update" mode="update-pack" />);
    expect((screen.getByLabelText('Update') as HTMLInputElement).placeholder).toBe('No update selected');
    const buttons = screen.getAllByRole('button');
    expect(buttons.map((button) => [button.textContent, button.className])).toEqual([
      ['Browse zip\u2026', 'btn btn-primary'],
      ['Folder\u2026', 'btn btn-secondary'],
    ]);
    expect(container.querySelector('.hint-text')).toBeNull();
  });

  const dialogCases = [
    {
      name: 'folder button',
      mode: 'folder' as const,
      target: 'Browse\u2026',
      options: { directory: true, multiple: false, title: 'Pick' },
    },
    {
      name: 'folder-mode field click',
      mode: 'folder' as const,
      target: 'field',
      options: { directory: true, multiple: false, title: 'Pick' },
    },
    {
      name: 'zip button',
      mode: 'update-pack' as const,
      target: 'Browse zip\u2026',
      options: { multiple: false, title: 'Pick', filters: [{ name: 'Update zip', extensions: ['zip'] }] },
    },
    {
      name: 'pack-mode field click opens the zip dialog',
      mode: 'update-pack' as const,
      target: 'field',
      options: { multiple: false, title: 'Pick', filters: [{ name: 'Update zip', extensions: ['zip'] }] },
    },
    {
      name: 'pack-mode folder button',
      mode: 'update-pack' as const,
      target: 'Folder\u2026',
      options: { directory: true, multiple: false, title: 'Pick' },
    },
  ];
  it.each(dialogCases)('$name asks the shell with the right dialog record', async ({ mode, target, options }) => {
    bridge.respond('plugin:dialog|open', '/home/me/pack');
    const onChange = vi.fn();
    render(<PathPicker value="" onChange={onChange} label="Pick" mode={mode} />);
    fireEvent.click(target === 'field' ? screen.getByLabelText('Pick') : screen.getByRole('button', { name: target }));
    await flush();
    expect(bridge.calls).toEqual([{ cmd: 'plugin:dialog|open', args: { options } }]);
    expect(onChange).toHaveBeenCalledWith('/home/me/pack');
  });

  it.each([
    { name: 'cancelled dialog', reply: null },
    { name: 'reply that is not a text', reply: ['/a', '/b'] },
  ])('a $name keeps the value and calls nothing', async ({ reply }) => {
    bridge.respond('plugin:dialog|open', reply);
    const onChange = vi.fn();
    render(<PathPicker value="/kept" onChange={onChange} label="Pick" />);
    fireEvent.click(screen.getByRole('button', { name: 'Browse\u2026' }));
    await flush();
    expect(onChange).not.toHaveBeenCalled();
    expect((screen.getByLabelText('Pick') as HTMLInputElement).value).toBe('/kept');
  });

  it('a failing dialog is not reported and the value stays', async () => {
    bridge.fail('plugin:dialog|open', 'Command plugin:dialog|open not allowed by ACL');
    const onChange = vi.fn();
    render(<PathPicker value="/kept" onChange={onChange} label="Pick" />);
    fireEvent.click(screen.getByRole('button', { name: 'Browse\u2026' }));
    await flush();
    expect(onChange).not.toHaveBeenCalled();
  });

  it('while disabled opens no dialog, from the buttons or the field, and the field stays enabled', async () => {
    render(<PathPicker value="" onChange={() => undefined} label="Pick" mode="update-pack" disabled />);
    for (const button of screen.getAllByRole('button')) {
      expect((button as HTMLButtonElement).disabled).toBe(true);
      fireEvent.click(button);
    }
    const field = screen.getByLabelText('Pick') as HTMLInputElement;
    expect(field.disabled).toBe(false);
    fireEvent.click(field);
    await flush();
    expect(bridge.calls).toEqual([]);
  });
});
