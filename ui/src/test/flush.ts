import { act } from '@testing-library/react';

/** Lets every answer that is already due arrive and the screen settle (real timers only). */
export function flush(): Promise<void> {
  return act(async () => {
    await new Promise((resolve) => setTimeout(resolve, 0));
  });
}
