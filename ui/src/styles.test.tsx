// Keeps the markup and the style sheet speaking the same vocabulary: every class the screens and
// widgets put on an element has a rule, except the few that on purpose take only what their
// element and other classes give.

import { render } from '@testing-library/react';
import { afterEach, beforeEach, describe, expect, it } from 'vitest';
import sheet from './styles.css?raw';
import { AppShell } from './app/AppShell';
import { ChangeList } from './components/ChangeList';
import { LoadingBanner } from './components/LoadingBanner';
import { PathPicker } from './components/PathPicker';
import { StatChips } from './components/StatChips';
import { StepList } from './components/StepList';
import { SuccessCard } from './components/SuccessCard';
import { SummaryCard } from './components/SummaryCard';
import { installFakeBridge, type FakeBridge } from './test/fakeBridge';
import { flush } from './test/flush';
import { instanceInfo, scanReport, summary } from './test/fixtures';

const withoutRule = new Set([
  'path-picker',
  'instance-picker',
  'instance-card-main',
  'change-mod-detail',
  'success-card-body',
  'stat-chip-updated',
  'stat-chip-replaced',
  'summary-card-default',
]);

const ruled = new Set(Array.from(sheet.matchAll(/\.([a-z][a-z0-9-]*)/g), (match) => match[1]!));

let bridge: FakeBridge;
beforeEach(() => {
  bridge = installFakeBridge();
  window.localStorage.setItem('kiv:last-instance-path', '/a');
});
afterEach(() => {
  bridge.uninstall();
  window.localStorage.clear();
});

function classesIn(root: Element): Set<string> {
  const found = new Set<string>();
  for (const element of Array.from(root.querySelectorAll('[class]'))) {
    for (const name of Array.from(element.classList)) found.add(name);
  }
  return found;
}

describe('style sheet', () => {
  it('has a rule for every class the rendered screen and widgets use', async () => {
    bridge.respond('list_instances_cmd', [summary('A', '/a')]);
    bridge.fail('scan_instance_cmd', 'failure for the banner');
    const shell = render(<AppShell />);
    await flush();
    bridge.respond('scan_instance_cmd', scanReport(instanceInfo('A', '/a', 1)));
    const changes = [
      { kind: 'added', mod_id: 'a', file_name: 'a.jar' },
      { kind: 'replaced', mod_id: 'b', file_name: 'b.jar', previous_file_name: 'b0.jar' },
      { kind: 'removed', mod_id: 'c', file_name: 'c.jar' },
      { kind: 'updated', mod_id: 'd', file_name: 'd.jar' },
    ];
    const widgets = render(
      <div>
        <PathPicker value="" onChange={() => undefined} label="L" hint="H" mode="update-pack" />
        <LoadingBanner message="m" progress={{ current: 1, total: 2 }} />
        <ChangeList changes={changes} defaultOpen />
        <StatChips counts={{ added: 1, updated: 1, replaced: 1, removed: 1, total: 4 }} />
        <StatChips counts={{ added: 0, updated: 0, replaced: 0, removed: 0, total: 0 }} />
        <StepList steps={['one']} />
        <SuccessCard title="t" actions={<button type="button">x</button>}>
          b
        </SuccessCard>
        <SummaryCard title="t">b</SummaryCard>
        <SummaryCard title="t" tone="warning">
          b
        </SummaryCard>
      </div>,
    );
    const used = new Set([...classesIn(shell.container), ...classesIn(widgets.container)]);
    // The screen shows the loading and empty card forms and the banner in this run.
    expect(used).toContain('error-banner');
    const missing = [...used].filter((name) => !ruled.has(name) && !withoutRule.has(name));
    expect(missing).toEqual([]);
  });

  it('stacks the header, role tabs and path picker rows at 640px and narrower', () => {
    const narrow = sheet.slice(sheet.indexOf('@media (max-width: 640px)'));
    expect(narrow.length).toBeGreaterThan(0);
    for (const selector of ['.app-header', '.app-header-meta', '.role-tabs', '.path-picker-row']) {
      expect(narrow).toContain(selector);
    }
  });
});
