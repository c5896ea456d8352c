import { render } from '@testing-library/react';
import { afterEach, beforeEach, describe, expect, it } from 'vitest';
import page from '../../index.html?raw';
import { installFakeBridge, type FakeBridge } from '../test/fakeBridge';
import { AppShell } from './AppShell';

// The page holds a frame of the screen, drawn before the script has run; the screen's first render
// replaces it. Each element of the frame must be the element the screen renders in its place (tag,
// attributes and text), its children the first children rendered there, so that nothing drawn in
// the frame moves, changes or goes when the screen takes over.

let bridge: FakeBridge;
beforeEach(() => {
  window.localStorage.clear();
  bridge = installFakeBridge();
});
afterEach(() => {
  bridge.uninstall();
  window.localStorage.clear();
});

function describeElement(element: Element): string {
  const attributes = Array.from(element.attributes, (attribute) => `${attribute.name}="${attribute.value}"`).sort();
  const text = Array.from(element.childNodes)
    .filter((node) => node.nodeType === Node.TEXT_NODE)
    .map((node) => node.textContent)
    .join('');
  return `<${element.tagName.toLowerCase()} ${attributes.join(' ')}>${text}`;
}

// The differences between the frame and what is rendered in its place, as readable paths.
function differences(frame: Element, rendered: Element | undefined, path: string): string[] {
  if (!rendered) return [`${path}: ${describeElement(frame)} is not rendered`];
  if (describeElement(frame) !== describeElement(rendered))
    return [`${path}: the frame has ${describeElement(frame)}, the screen ${describeElement(rendered)}`];
  return Array.from(frame.children).flatMap((child, index) =>
    differences(child, rendered.children[index], `${path} > ${child.tagName.toLowerCase()}[${index}]`),
  );
}

function frameRoot(): Element {
  const root = new DOMParser().parseFromString(page, 'text/html').getElementById('root');
  if (!root) throw new Error('index.html has no root element');
  return root;
}

describe('the static frame of the screen', () => {
  it('draws the header and the status bar around the content', () => {
    const root = frameRoot();
    expect(root.querySelector('.app-header')?.textContent).toBe('OrvaneKIVUpdate · Create · RepairSettingsv1.8.8');
    expect(root.querySelector('.app-window > .status-bar')).not.toBeNull();
    expect(root.querySelectorAll('script, style, [style]')).toHaveLength(0);
  });

  it('is what the screen renders first in its place', () => {
    const { container } = render(<AppShell />);
    const frame = frameRoot();
    expect(frame.children).toHaveLength(container.children.length);
    expect(Array.from(frame.children).flatMap((child, index) =>
      differences(child, container.children[index], `#root > ${child.tagName.toLowerCase()}[${index}]`),
    )).toEqual([]);
  });
});
