import { describe, expect, it } from 'vitest';
import {
  countChanges,
  formatTimestamp,
  kindVerb,
  loaderLabel,
  progressPercent,
  trimWhiteSpace,
  truncateMiddle,
} from './format';
import type { ModDeltaEntry } from './types';

const entry = (kind: string): ModDeltaEntry => ({ kind, file_name: `${kind}.jar`, mod_id: kind });

describe('truncateMiddle', () => {
  const hundred = Array.from({ length: 100 }, (_, index) => String.fromCharCode(65 + (index % 26))).join('');
  const cases: { name: string; text: string; max?: number; expected: string }[] = [
    { name: 'exactly the maximum stays', text: 'x'.repeat(64), max: 64, expected: 'x'.repeat(64) },
    { name: 'shorter stays', text: '/short', expected: '/short' },
    {
      name: '100 units at 64 keeps 31, the ellipsis and 30',
      text: hundred,
      max: 64,
      expected: `${hundred.slice(0, 31)}\u2026${hundred.slice(70)}`,
    },
    { name: 'default maximum 48 gives 46 units', text: hundred, expected: `${hundred.slice(0, 23)}\u2026${hundred.slice(78)}` },
    { name: 'maximum 72 gives 70 units', text: hundred, max: 72, expected: `${hundred.slice(0, 35)}\u2026${hundred.slice(66)}` },
  ];
  it.each(cases)('$name', ({ text, max, expected }) => {
    const result = max === undefined ? truncateMiddle(text) : truncateMiddle(text, max);
    expect(result).toBe(expected);
    if (text.length > (max ?? 48)) expect(result).toHaveLength((max ?? 48) - 2);
  });
});

describe('labels', () => {
  it.each([
    ['fabric', 'Fabric'],
    ['forge', 'Forge'],
    ['neoforge', 'NeoForge'],
    ['quilt', 'Quilt'],
    ['unknown', 'Unknown loader'],
    ['liteloader', 'Unknown loader'],
    ['toString', 'Unknown loader'],
    ['', 'Unknown loader'],
  ])('loaderLabel(%j) is %j', (loader, label) => {
    expect(loaderLabel(loader)).toBe(label);
  });

  it.each([
    ['added', 'Add'],
    ['removed', 'Remove'],
    ['updated', 'Update'],
    ['replaced', 'Replace'],
  ])('kindVerb(%j) is %j', (kind, verb) => {
    expect(kindVerb(kind)).toBe(verb);
  });
});

describe('countChanges', () => {
  it('counts nothing in an empty list', () => {
    expect(countChanges([])).toEqual({ added: 0, updated: 0, replaced: 0, removed: 0, total: 0 });
  });

  it('counts each kind and an unknown kind only in the total', () => {
    const changes = ['added', 'added', 'updated', 'replaced', 'removed', 'removed', 'removed', 'renamed'].map(entry);
    expect(countChanges(changes)).toEqual({ added: 2, updated: 1, replaced: 1, removed: 3, total: 8 });
  });
});

describe('formatTimestamp', () => {
  it('returns the stored unix form unchanged, as the date parser cannot read it', () => {
    expect(formatTimestamp('unix:1700000000')).toBe('unix:1700000000');
    expect(formatTimestamp('not a date')).toBe('not a date');
  });

  it('shows a readable date in the local medium date and short time style', () => {
    const stamp = '2024-03-05T14:07:00Z';
    expect(formatTimestamp(stamp)).toBe(
      new Date(stamp).toLocaleString(undefined, { dateStyle: 'medium', timeStyle: 'short' }),
    );
  });
});

describe('progressPercent', () => {
  it.each([
    { name: '1 of 8 is 13', progress: { current: 1, total: 8 }, expected: 13 },
    { name: 'a half rounds up', progress: { current: 1, total: 200 }, expected: 1 },
    { name: 'above the total caps at 100', progress: { current: 9, total: 8 }, expected: 100 },
    { name: '0 of 5 is 0', progress: { current: 0, total: 5 }, expected: 0 },
    { name: 'total 0 has none', progress: { current: 1, total: 0 }, expected: undefined },
    { name: 'no record has none', progress: undefined, expected: undefined },
  ])('$name', ({ progress, expected }) => {
    expect(progressPercent(progress)).toBe(expected);
  });
});

describe('trimWhiteSpace', () => {
  // The core's set: U+0009 to U+000D, U+0020, U+0085, U+00A0, U+1680, U+2000 to U+200A, U+2028,
  // U+2029, U+202F, U+205F and U+3000.
  const coreSet = [0x09, 0x0a, 0x0b, 0x0c, 0x0d, 0x20, 0x85, 0xa0, 0x1680, 0x2028, 0x2029, 0x202f, 0x205f, 0x3000];
  for (let code = 0x2000; code <= 0x200a; code += 1) coreSet.push(code);

  it.each(coreSet.map((code) => [`U+${code.toString(16).toUpperCase().padStart(4, '0')}`, String.fromCharCode(code)]))(
    '%s is trimmed at both ends and kept inside',
    (_, space) => {
      expect(trimWhiteSpace(`${space}${space}a${space}b${space}`)).toBe(`a${space}b`);
      expect(trimWhiteSpace(space)).toBe('');
    },
  );

  it.each([
    ['U+FEFF', '\ufeff'],
    ['U+200B', '\u200b'],
    ['U+180E', '\u180e'],
    ['U+0000', '\u0000'],
  ])('%s is no white space and stays', (_, character) => {
    expect(trimWhiteSpace(`${character}key${character}`)).toBe(`${character}key${character}`);
  });

  it('leaves a text without white space at its ends as it is', () => {
    expect(trimWhiteSpace('')).toBe('');
    expect(trimWhiteSpace('cf key')).toBe('cf key');
  });
});
