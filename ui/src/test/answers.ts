// Helpers for component tests that run on fake timers: settling answers that are already due
// (microtasks only, since fake timers hold every setTimeout), moving the clock, and answering a
// pending call of the fake bridge.

import { act } from '@testing-library/react';
import { vi } from 'vitest';
import type { FakeBridge } from './fakeBridge';

export function settle(): Promise<void> {
  return act(async () => {
    for (let round = 0; round < 6; round += 1) await Promise.resolve();
  });
}

export function advance(ms: number): void {
  act(() => vi.advanceTimersByTime(ms));
}

export type Answer = { resolve: unknown } | { reject: unknown };

/** Settles the `index`-th pending call of `cmd` and lets the screen take the answer in. */
export async function answer(bridge: FakeBridge, cmd: string, reply: Answer, index = 0): Promise<void> {
  const call = bridge.pending(cmd)[index];
  if (!call) throw new Error(`${cmd} is not pending`);
  await act(async () => {
    if ('reject' in reply) call.reject(reply.reject);
    else call.resolve(reply.resolve);
  });
  await settle();
}

/** The messages of the loading banners shown, top to bottom. */
export function banners(container: HTMLElement): (string | null)[] {
  return Array.from(container.querySelectorAll('.loading-banner')).map((banner) => banner.textContent);
}
