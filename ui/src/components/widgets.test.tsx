import { fireEvent, render, screen } from '@testing-library/react';
import { describe, expect, it } from 'vitest';
import { ChangeList } from './ChangeList';
import { DetailsDisclosure } from './DetailsDisclosure';
import { LoadingBanner } from './LoadingBanner';
import { StatChips } from './StatChips';
import { StepList } from './StepList';
import { SuccessCard } from './SuccessCard';
import { SummaryCard } from './SummaryCard';
import { countChanges } from '../lib/format';
import { fakeLayout } from '../test/layout';
import type { ModDeltaEntry } from '../lib/types';

describe('LoadingBanner', () => {
  it.each([
    { name: '1 of 8', progress: { current: 1, total: 8 }, percent: '13' },
    { name: 'above the total', progress: { current: 12, total: 8 }, percent: '100' },
    { name: 'nothing done yet', progress: { current: 0, total: 5 }, percent: '0' },
  ])('shows the bar for $name', ({ progress, percent }) => {
    render(<LoadingBanner message="Applying update…" progress={progress} />);
    const banner = screen.getByRole('status');
    expect(banner.getAttribute('aria-live')).toBe('polite');
    expect(banner.getAttribute('aria-busy')).toBe('true');
    expect(banner.textContent).toBe('Applying update…');
    const track = screen.getByLabelText(`${percent}% complete`);
    expect(track.className).toBe('loading-progress');
    expect((track.firstElementChild as HTMLElement).style.width).toBe(`${percent}%`);
  });

  it.each([
    { name: 'no progress record', progress: undefined },
    { name: 'a zero total', progress: { current: 3, total: 0 } },
  ])('shows the spinner and message alone with $name', ({ progress }) => {
    const { container } = render(<LoadingBanner message="Reading update…" progress={progress} />);
    expect(container.querySelector('.loading-spinner')?.getAttribute('aria-hidden')).toBe('true');
    expect(container.querySelector('.loading-progress')).toBeNull();
  });
});

describe('StatChips', () => {
  it('shows "No mod changes" for no changes', () => {
    render(<StatChips counts={countChanges([])} />);
    expect(screen.getByText('No mod changes').className).toBe('stat-chips-empty');
  });

  it('shows one chip per kind that occurs, in order, the removed one with the minus sign', () => {
    render(<StatChips counts={{ added: 2, updated: 0, replaced: 1, removed: 3, total: 6 }} />);
    const chips = screen.getAllByRole('listitem');
    expect(chips.map((chip) => [chip.textContent, chip.className])).toEqual([
      ['+2 added', 'stat-chip stat-chip-added'],
      ['1 replaced', 'stat-chip stat-chip-replaced'],
      ['\u22123 removed', 'stat-chip stat-chip-removed'],
    ]);
  });
});

const change = (kind: string, mod_id: string, extra: Partial<ModDeltaEntry> = {}): ModDeltaEntry => ({
  kind,
  mod_id,
  file_name: `${mod_id}-1.0.jar`,
  ...extra,
});

describe('ChangeList', () => {
  it('renders nothing for an empty list', () => {
    const { container } = render(<ChangeList changes={[]} />);
    expect(container.innerHTML).toBe('');
  });

  it('groups by kind in the fixed order, counts every entry in the title and names replaced jars', () => {
    const changes = [
      change('removed', 'oldmod'),
      change('replaced', 'sodium', { previous_file_name: 'sodium-0.4.jar' }),
      change('added', 'lithium'),
      change('updated', 'iris', { previous_file_name: 'iris-old.jar' }),
      change('replaced', 'noprev'),
      change('replaced', 'emptyprev', { previous_file_name: '' }),
      change('renamed', 'mystery'),
      change('added', 'jei'),
    ];
    const { container } = render(<ChangeList changes={changes} />);
    const details = container.querySelector('details') as HTMLDetailsElement;
    expect(details.open).toBe(false);
    expect(container.querySelector('summary')?.textContent).toBe("What's changing (8)");
    const groups = Array.from(container.querySelectorAll('.change-group'));
    expect(groups.map((group) => group.querySelector('h4')?.textContent)).toEqual(['Add', 'Update', 'Replace', 'Remove']);
    const items = groups.map((group) => Array.from(group.querySelectorAll('li')).map((item) => item.textContent));
    expect(items).toEqual([
      ['lithiumlithium-1.0.jar', 'jeijei-1.0.jar'],
      ['irisiris-1.0.jar'],
      ['sodium (was sodium-0.4.jar)sodium-1.0.jar', 'noprevnoprev-1.0.jar', 'emptyprevemptyprev-1.0.jar'],
      ['oldmodoldmod-1.0.jar'],
    ]);
    expect(container.querySelector('.change-mod-detail')?.textContent).toBe(' (was sodium-0.4.jar)');
  });

  it('takes a title and opens at first when asked', () => {
    const { container } = render(<ChangeList changes={[change('added', 'a')]} title="Pending" defaultOpen />);
    expect(container.querySelector('summary')?.textContent).toBe('Pending (1)');
    expect((container.querySelector('details') as HTMLDetailsElement).open).toBe(true);
  });
});

describe('DetailsDisclosure', () => {
  it('starts from defaultOpen, follows the toggle and ignores a later defaultOpen', () => {
    const { container, rerender } = render(
      <DetailsDisclosure title="Folder location">
        <code>/x</code>
      </DetailsDisclosure>,
    );
    const details = container.querySelector('details.details-disclosure') as HTMLDetailsElement;
    expect(details.open).toBe(false);
    expect(container.querySelector('.details-disclosure-body code')?.textContent).toBe('/x');

    details.open = true;
    fireEvent(details, new Event('toggle'));
    rerender(
      <DetailsDisclosure title="Folder location" defaultOpen={false}>
        <code>/x</code>
      </DetailsDisclosure>,
    );
    expect(details.open).toBe(true);
  });
});

describe('cards and steps', () => {
  it.each([
    { tone: undefined, className: 'summary-card summary-card-default' },
    { tone: 'warning', className: 'summary-card summary-card-warning' },
  ])('SummaryCard with tone $tone', ({ tone, className }) => {
    const { container } = render(
      <SummaryCard title="Last shared version" tone={tone}>
        <p>body</p>
      </SummaryCard>,
    );
    const card = container.querySelector('section') as HTMLElement;
    expect(card.className).toBe(className);
    expect(card.querySelector('h3.summary-card-title')?.textContent).toBe('Last shared version');
    expect(card.querySelector('.summary-card-body')?.textContent).toBe('body');
  });

  it('SuccessCard shows the actions block only when actions are given', () => {
    const { container, rerender } = render(<SuccessCard title="Server ready">done</SuccessCard>);
    expect(container.querySelector('section.success-card h3')?.textContent).toBe('Server ready');
    expect(container.querySelector('.success-card-body')?.textContent).toBe('done');
    expect(container.querySelector('.success-card-actions')).toBeNull();
    rerender(
      <SuccessCard title="Update ready" actions={<button type="button">Open folder</button>}>
        done
      </SuccessCard>,
    );
    expect(container.querySelector('.success-card-actions button')?.textContent).toBe('Open folder');
  });

  it.each([
    { name: 'below the view', top: 900, bottom: 1060, scrolls: true },
    { name: 'above the view', top: -400, bottom: -240, scrolls: true },
    { name: 'cut off at the bottom', top: 700, bottom: 860, scrolls: true },
    { name: 'in view', top: 300, bottom: 460, scrolls: false },
  ])('SuccessCard $name as it arrives is brought into view once, and not at later renders', ({ top, bottom, scrolls }) => {
    const layout = fakeLayout((element) =>
      element.classList.contains('success-card') ? { top, bottom } : { top: 0, bottom: 10 },
    );
    try {
      expect(window.innerHeight).toBe(768);
      const { container, rerender } = render(<SuccessCard title="Update ready">done</SuccessCard>);
      const card = container.querySelector('.success-card');
      expect(layout.scrolled).toEqual(scrolls ? [{ element: card, options: { block: 'nearest' } }] : []);
      rerender(<SuccessCard title="Update ready">done again</SuccessCard>);
      expect(layout.scrolled).toHaveLength(scrolls ? 1 : 0);
    } finally {
      layout.restore();
    }
  });

  it('StepList numbers its steps in order', () => {
    const { container } = render(<StepList steps={['Pick', 'Check', 'Apply']} />);
    expect(container.querySelector('ol')?.className).toBe('step-list');
    expect(Array.from(container.querySelectorAll('li')).map((item) => item.textContent)).toEqual(['Pick', 'Check', 'Apply']);
  });
});
