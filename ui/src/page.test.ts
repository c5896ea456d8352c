import { describe, expect, it } from 'vitest';
import page from '../index.html?raw';

// The shell serves the page under a Content-Security-Policy that admits only the hashed external
// scripts, so the page itself must carry no inline script or style and just the one mount point
// (holding the static frame of the screen, see AppShell.frame.test.tsx).

describe('index.html', () => {
  it('is an English HTML5 page titled KIV with one root element', () => {
    const doc = new DOMParser().parseFromString(page, 'text/html');
    expect(page.startsWith('<!doctype html>')).toBe(true);
    expect(doc.documentElement.getAttribute('lang')).toBe('en');
    expect(doc.querySelector('meta[charset]')?.getAttribute('charset')).toBe('UTF-8');
    expect(doc.querySelector('meta[name="viewport"]')?.getAttribute('content')).toBe(
      'width=device-width, initial-scale=1.0',
    );
    expect(doc.title).toBe('KIV');
    const bodyChildren = Array.from(doc.body.children);
    expect(bodyChildren.map((element) => element.id)).toEqual(['root']);
  });

  it('holds no inline script and no inline style', () => {
    const doc = new DOMParser().parseFromString(page, 'text/html');
    for (const script of Array.from(doc.querySelectorAll('script'))) {
      expect(script.getAttribute('src')).toBeTruthy();
      expect(script.textContent?.trim()).toBe('');
      expect(script.getAttribute('type')).toBe('module');
    }
    expect(doc.querySelectorAll('style')).toHaveLength(0);
    expect(doc.querySelectorAll('[style]')).toHaveLength(0);
  });
});
