// Keeps the markup and the style sheet speaking the same vocabulary: every class the screens and
// widgets put on an element has a rule, except the few that on purpose take only what their
// element and other classes give.

import { render } from '@testing-library/react';
import { afterAll, afterEach, beforeAll, beforeEach, describe, expect, it } from 'vitest';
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

// jsdom resolves the cascade with specificity, so the look an element ends up with can be read
// back. A class keeps its own look wherever it stands: a container's rule for its bare elements
// (the panel's h3, the summary card's paragraphs, the left-out list's items) never outranks the
// class an element bears, and where two classes meet the modifier decides.
describe('style sheet cascade', () => {
  let style: HTMLStyleElement;
  beforeAll(() => {
    style = document.createElement('style');
    style.textContent = sheet;
    document.head.append(style);
  });
  afterAll(() => style.remove());

  it.each([
    ['summary card title inside a panel', '.summary-card-title', 'fontSize', '0.95rem'],
    ['plain heading of a panel', '.probe-panel-h3', 'fontSize', '1.05rem'],
    ['hint inside a summary card, top', '.summary-card-body .hint-text', 'marginTop', '8px'],
    ['hint inside a summary card, bottom', '.summary-card-body .hint-text', 'marginBottom', '0px'],
    ['reassurance inside a summary card', '.summary-card-body .reassurance-text', 'marginTop', '8px'],
    ['delivery line inside a summary card', '.delivery-line', 'marginTop', '8px'],
    ['plain paragraph inside a summary card, top', '.probe-plain', 'marginTop', '0px'],
    ['plain paragraph inside a summary card, bottom', '.probe-plain', 'marginBottom', '8px'],
    ['hint item of the left-out list', '.mod-exclude-list .hint-text', 'marginBottom', '0px'],
    ['plain item of the left-out list', '.probe-excluded', 'marginBottom', '4px'],
    ['hint of a source panel', '.update-source-panel .hint-text', 'marginTop', '0px'],
    ['source subtitle keeps the hint margins', '.update-source-subtitle', 'marginTop', '8px'],
    ['success text over the hint colour', '.success-text', 'color', 'rgb(134, 239, 172)'],
    ['error text over the hint colour', '.error-text', 'color', 'rgb(252, 165, 165)'],
    ['include-disabled toggle margins', '.include-disabled-toggle', 'marginTop', '-4px'],
    ['small button padding', '.btn-small', 'paddingTop', '6px'],
    ['warning card fill', '.summary-card-warning', 'backgroundColor', 'rgba(120, 53, 15, 0.2)'],
    ['instance card path size', '.instance-card-path', 'fontSize', '0.85rem'],
    ['source tabs keep the role-tabs margin', '.update-source-tabs', 'marginBottom', '16px'],
    ['update dialog heading inside the settings panel', '.modal-dialog h2', 'fontSize', '1.15rem'],
    ['settings heading', '.settings-header h2', 'marginBottom', '0px'],
  ])('%s', (_name, selector, property, expected) => {
    const { container } = render(
      <div>
        <section className="panel">
          <h3 className="probe-panel-h3">Create update for friends</h3>
          <SummaryCard title="Preview">
            <p className="hint-text">Saved unix:1</p>
            <p className="reassurance-text">Your worlds stay the same.</p>
            <p className="delivery-line">Friends will download 1 mod</p>
            <p className="probe-plain">Recorded 3 mods</p>
          </SummaryCard>
          <SummaryCard title="Last shared version" tone="warning">
            <p>Set what friends have now before exporting an update.</p>
          </SummaryCard>
          <ul className="plain-list mod-exclude-list">
            <li className="probe-excluded">a</li>
            <li className="hint-text">…and 10 more</li>
          </ul>
          <div className="update-source-header">
            <p className="hint-text update-source-subtitle">Two ways</p>
          </div>
          <div className="role-tabs update-source-tabs" />
          <div className="update-source-panel">
            <p className="hint-text">Pick the zip</p>
          </div>
          <p className="hint-text success-text">Saved.</p>
          <p className="hint-text error-text">failed</p>
          <div className="settings-header">
            <h2>Settings</h2>
            <button type="button" className="btn btn-secondary btn-small">
              Close
            </button>
          </div>
          <div className="modal-backdrop" role="presentation">
            <div className="modal-dialog update-check-dialog">
              <h2>App update</h2>
            </div>
          </div>
        </section>
        <label className="checkbox-label include-disabled-toggle">Include disabled mods</label>
        <code className="instance-card-path">/a</code>
      </div>,
    );
    const element = container.querySelector(selector);
    expect(element).not.toBeNull();
    expect(getComputedStyle(element!)[property as 'color']).toBe(expected);
  });
});
