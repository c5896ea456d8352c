import { fireEvent, render, screen, within } from '@testing-library/react';
import { describe, expect, it, vi } from 'vitest';
import { UpdateModpackPanel } from './UpdateModpackPanel';
import { LinkedInstanceField } from './LinkedInstanceField';
import { settle } from '../../test/answers';
import { fakeBridgeForEachTest } from '../../test/fakeBridge';
import { instanceInfo } from '../../test/fixtures';

const bridge = fakeBridgeForEachTest();

const roleTabs = () => within(screen.getByRole('tablist', { name: 'Update role' })).getAllByRole('tab');

describe('UpdateModpackPanel', () => {
  it('shows the heading, the subtitle and the receive role first', () => {
    const { container } = render(
      <UpdateModpackPanel
        sourcePath="/cf/a"
        sourceName="A"
        instance={undefined}
        includeDisabled={false}
        onError={() => undefined}
      />,
    );
    expect(container.firstElementChild?.className).toBe('panel');
    expect(screen.getByRole('heading', { level: 2 }).textContent).toBe('Update modpack');
    expect(container.querySelector('.panel > .panel-subtitle')?.textContent).toBe(
      'Send or apply small mod updates \u2014 works with any launcher. Only mods change; worlds and settings stay put.',
    );
    expect(screen.getByRole('tablist', { name: 'Update role' }).className).toBe('role-tabs');
    expect(roleTabs().map((tab) => [tab.textContent, tab.className, tab.getAttribute('aria-selected')])).toEqual([
      ['I received an update', 'role-tab role-tab-active', 'true'],
      ["I'm sending an update", 'role-tab', 'false'],
    ]);
    expect(screen.getByText('Confirm your modpack above')).not.toBeNull();
  });

  it('gives the sending flow the folder and the toggle, and starts each flow afresh on return', async () => {
    bridge.respond('get_release_baseline_cmd', null);
    const onError = vi.fn();
    render(
      <UpdateModpackPanel sourcePath="/cf/a" sourceName="A" instance={undefined} includeDisabled onError={onError} />,
    );
    fireEvent.change(screen.getByRole('textbox', { name: 'Update download link' }), {
      target: { value: 'https://example.invalid/u.zip' },
    });
    fireEvent.click(roleTabs()[1]!);
    await settle();
    expect(roleTabs()[1]!.className).toBe('role-tab role-tab-active');
    expect(bridge.callsOf('get_release_baseline_cmd').map((call) => call.args)).toEqual([{ sourcePath: '/cf/a' }]);
    bridge.respond('save_release_baseline_cmd', { version: 1, saved_at: 'unix:1', label: null, source_path: '/cf/a', mods: [] });
    fireEvent.click(screen.getByRole('button', { name: 'Friends have this version' }));
    await settle();
    expect(bridge.callsOf('save_release_baseline_cmd')[0]!.args).toEqual({ sourcePath: '/cf/a', includeDisabled: true });
    fireEvent.click(screen.getByRole('checkbox', { name: 'Also create a zip file to share' }));

    fireEvent.click(roleTabs()[0]!);
    expect((screen.getByRole('textbox', { name: 'Update download link' }) as HTMLInputElement).value).toBe('');
    fireEvent.click(roleTabs()[1]!);
    await settle();
    expect(bridge.callsOf('get_release_baseline_cmd')).toHaveLength(2);
    expect(screen.queryByRole('checkbox', { name: 'Also create a zip file to share' })).toBeNull();
    expect(onError).not.toHaveBeenCalled();
  });
});

describe('LinkedInstanceField', () => {
  const cozy = instanceInfo('Cozy Farm', '/cf/Cozy Farm', 1, 'neoforge');
  const longPath = `C:\\Users\\me\\curseforge\\minecraft\\Instances\\${'Very Long Pack Name '.repeat(5)}`;
  it.each([
    { name: 'loading wins over an instance', props: { instance: cozy, path: '/cf/Cozy Farm', loading: true }, lines: [['linked-instance-empty', 'Loading modpack info\u2026']] },
    {
      name: 'an instance with one mod',
      props: { instance: cozy, path: '/cf/Cozy Farm' },
      lines: [
        ['linked-instance-name', 'Cozy Farm'],
        ['linked-instance-meta', 'Minecraft 1.20.1 \u00b7 NeoForge \u00b7 1 mods'],
        ['linked-instance-path', '/cf/Cozy Farm'],
      ],
    },
    {
      name: 'a folder not scanned yet',
      props: { instance: undefined, path: longPath },
      lines: [
        ['linked-instance-name', 'Listed name'],
        ['linked-instance-path', `${longPath.slice(0, 35)}\u2026${longPath.slice(longPath.length - 34)}`],
      ],
    },
    { name: 'no folder', props: { instance: undefined, path: '' }, lines: [['linked-instance-empty', 'Select your modpack above to continue.']] },
  ])('shows $name', ({ props, lines }) => {
    const { container } = render(<LinkedInstanceField label="Your modpack" instanceName="Listed name" {...props} />);
    expect(container.firstElementChild?.className).toBe('path-picker linked-instance-field');
    expect(container.querySelector('.field-label')?.textContent).toBe('Your modpack');
    const box = container.querySelector('.linked-instance-box') as HTMLElement;
    expect(box.getAttribute('aria-readonly')).toBe('true');
    expect(box.querySelector('.linked-instance-badge')?.textContent).toBe('Linked');
    expect(
      Array.from(box.querySelectorAll('.linked-instance-content p')).map((p) => [p.className, p.textContent]),
    ).toEqual(lines);
    const path = box.querySelector('.linked-instance-path') as HTMLElement | null;
    if (path) expect(path.title).toBe(props.path);
    expect(container.querySelector('.hint-text.linked-instance-hint')?.textContent).toBe(
      'Uses the modpack selected above \u2014 change it there if you need a different instance.',
    );
  });
});
