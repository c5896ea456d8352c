// A request whose inputs can change while it runs. Each change of `deps` makes the running request
// stale (its reply, failure and end change nothing) and, after `delayMs` without a further change,
// starts a new one; with no request due (`request` null) the result and the loading flag clear at
// once. The shell cancels nothing, so a stale request still runs to its end there.

import { useEffect, useRef, useState, type DependencyList } from 'react';
import { errorText } from './bridge';

export interface LiveRequestState<T> {
  result: T | undefined;
  loading: boolean;
  /** The latest request failed (its text went to `onError`); cleared as soon as the inputs change. */
  failed: boolean;
}

const idle = { result: undefined, loading: false, failed: false } as const;

export interface LiveRequestOptions {
  /** The pause to wait for after the last change of the inputs; 0 starts the request at once. */
  delayMs: number;
  /** Receives the display text of a failure that is not stale. */
  onError?: (text: string) => void;
}

export function useLiveRequest<T>(
  request: (() => Promise<T>) | null,
  deps: DependencyList,
  options: LiveRequestOptions,
): LiveRequestState<T> {
  const [state, setState] = useState<LiveRequestState<T>>(idle);
  // The latest closures are read when the request starts, so a new callback identity alone never
  // starts a request: only a change of `deps` does.
  const requestRef = useRef(request);
  requestRef.current = request;
  const onErrorRef = useRef(options.onError);
  onErrorRef.current = options.onError;
  const { delayMs } = options;

  useEffect(() => {
    if (!requestRef.current) {
      setState(idle);
      return undefined;
    }
    // A failure belongs to the inputs it was asked for.
    setState((previous) => (previous.failed ? { ...previous, failed: false } : previous));
    let stale = false;
    const start = () => {
      const run = requestRef.current;
      if (stale || !run) return;
      setState((previous) => ({ result: previous.result, loading: true, failed: false }));
      let pending: Promise<T>;
      try {
        pending = run();
      } catch (error) {
        pending = Promise.reject(error);
      }
      pending.then(
        (reply) => {
          if (!stale) setState({ result: reply, loading: false, failed: false });
        },
        (error: unknown) => {
          if (stale) return;
          onErrorRef.current?.(errorText(error));
          setState({ result: undefined, loading: false, failed: true });
        },
      );
    };
    if (delayMs > 0) {
      const timer = setTimeout(start, delayMs);
      return () => {
        stale = true;
        clearTimeout(timer);
      };
    }
    start();
    return () => {
      stale = true;
    };
    // The caller's deps decide when a new request is due.
  }, [...deps, delayMs]);

  return state;
}
