import { useRef } from 'react';

/**
 * A press handler that starts its job once at a time: a second press while the first one's job
 * runs (a double click while its question or folder dialog is open, before the panel shows itself
 * working) does nothing.
 */
export function useSinglePress(job: () => Promise<void>): () => Promise<void> {
  const pressed = useRef(false);
  return async () => {
    if (pressed.current) return;
    pressed.current = true;
    try {
      await job();
    } finally {
      pressed.current = false;
    }
  };
}
