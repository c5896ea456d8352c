import { act, render, screen } from '@testing-library/react';
import { afterEach, beforeEach, describe, expect, it, vi } from 'vitest';
import { useLiveRequest } from './useLiveRequest';

interface Deferred {
  input: string;
  resolve: (value: string) => void;
  reject: (error: unknown) => void;
}

// A probe component: requests the upper-case form of its input, shows result and loading.
function Probe({
  input,
  delayMs,
  requests,
  onError,
}: {
  input: string;
  delayMs: number;
  requests: Deferred[];
  onError: (text: string) => void;
}) {
  const state = useLiveRequest(
    input
      ? () =>
          new Promise<string>((resolve, reject) => {
            requests.push({ input, resolve, reject });
          })
      : null,
    [input],
    { delayMs, onError },
  );
  return (
    <p data-testid="probe">
      {state.loading ? 'loading' : 'idle'}:{state.result ?? 'none'}
    </p>
  );
}

const shown = () => screen.getByTestId('probe').textContent;

async function settle(action: () => void) {
  await act(async () => {
    action();
    await Promise.resolve();
  });
}

let requests: Deferred[];
let onError: ReturnType<typeof vi.fn<(text: string) => void>>;
beforeEach(() => {
  vi.useFakeTimers();
  requests = [];
  onError = vi.fn<(text: string) => void>();
});
afterEach(() => {
  vi.useRealTimers();
});

describe('useLiveRequest with a pause', () => {
  it('waits for the pause after the last change and sends one request for a burst', async () => {
    const { rerender } = render(<Probe input="a" delayMs={300} requests={requests} onError={onError} />);
    act(() => vi.advanceTimersByTime(299));
    expect(requests).toHaveLength(0);
    expect(shown()).toBe('idle:none');

    rerender(<Probe input="ab" delayMs={300} requests={requests} onError={onError} />);
    act(() => vi.advanceTimersByTime(200));
    rerender(<Probe input="abc" delayMs={300} requests={requests} onError={onError} />);
    act(() => vi.advanceTimersByTime(299));
    expect(requests).toHaveLength(0);

    act(() => vi.advanceTimersByTime(1));
    expect(requests.map((request) => request.input)).toEqual(['abc']);
    expect(shown()).toBe('loading:none');

    await settle(() => requests[0]!.resolve('ABC'));
    expect(shown()).toBe('idle:ABC');
  });

  it('keeps the shown result while the next request waits and runs', async () => {
    const { rerender } = render(<Probe input="a" delayMs={300} requests={requests} onError={onError} />);
    act(() => vi.advanceTimersByTime(300));
    await settle(() => requests[0]!.resolve('A'));

    rerender(<Probe input="b" delayMs={300} requests={requests} onError={onError} />);
    expect(shown()).toBe('idle:A');
    act(() => vi.advanceTimersByTime(300));
    expect(shown()).toBe('loading:A');
    await settle(() => requests[1]!.resolve('B'));
    expect(shown()).toBe('idle:B');
  });

  it('drops the reply, failure and end of a superseded request, in either order of arrival', async () => {
    const { rerender } = render(<Probe input="a" delayMs={300} requests={requests} onError={onError} />);
    act(() => vi.advanceTimersByTime(300));
    rerender(<Probe input="b" delayMs={300} requests={requests} onError={onError} />);
    act(() => vi.advanceTimersByTime(300));
    expect(requests.map((request) => request.input)).toEqual(['a', 'b']);

    await settle(() => requests[1]!.resolve('B'));
    expect(shown()).toBe('idle:B');
    await settle(() => requests[0]!.resolve('A'));
    expect(shown()).toBe('idle:B');

    rerender(<Probe input="c" delayMs={300} requests={requests} onError={onError} />);
    act(() => vi.advanceTimersByTime(300));
    rerender(<Probe input="d" delayMs={300} requests={requests} onError={onError} />);
    act(() => vi.advanceTimersByTime(300));
    // The superseded request failing, even first, neither reports nor ends the loading state.
    await settle(() => requests[2]!.reject('late failure'));
    expect(onError).not.toHaveBeenCalled();
    expect(shown()).toBe('loading:B');
    await settle(() => requests[3]!.resolve('D'));
    expect(shown()).toBe('idle:D');
  });

  it('clears result and loading at once when no request is due any more', async () => {
    const { rerender } = render(<Probe input="a" delayMs={300} requests={requests} onError={onError} />);
    act(() => vi.advanceTimersByTime(300));
    await settle(() => requests[0]!.resolve('A'));
    rerender(<Probe input="b" delayMs={300} requests={requests} onError={onError} />);
    act(() => vi.advanceTimersByTime(300));
    expect(shown()).toBe('loading:A');

    rerender(<Probe input="" delayMs={300} requests={requests} onError={onError} />);
    expect(shown()).toBe('idle:none');
    await settle(() => requests[1]!.resolve('B'));
    expect(shown()).toBe('idle:none');
    act(() => vi.advanceTimersByTime(1000));
    expect(requests).toHaveLength(2);
  });

  it('reports a current failure once and clears the result', async () => {
    const { rerender } = render(<Probe input="a" delayMs={300} requests={requests} onError={onError} />);
    act(() => vi.advanceTimersByTime(300));
    await settle(() => requests[0]!.resolve('A'));
    rerender(<Probe input="b" delayMs={300} requests={requests} onError={onError} />);
    act(() => vi.advanceTimersByTime(300));
    await settle(() => requests[1]!.reject('Zip error: invalid central directory'));
    expect(onError.mock.calls).toEqual([['Zip error: invalid central directory']]);
    expect(shown()).toBe('idle:none');
  });

  it('makes the request stale when its component goes away, and starts none after', async () => {
    const { unmount } = render(<Probe input="a" delayMs={300} requests={requests} onError={onError} />);
    act(() => vi.advanceTimersByTime(300));
    unmount();
    await settle(() => requests[0]!.reject('after removal'));
    expect(onError).not.toHaveBeenCalled();

    const second = render(<Probe input="b" delayMs={300} requests={requests} onError={onError} />);
    second.unmount();
    act(() => vi.advanceTimersByTime(1000));
    expect(requests).toHaveLength(1);
  });
});

describe('useLiveRequest without a pause', () => {
  it('starts at once and a new callback identity alone starts nothing', async () => {
    const { rerender } = render(<Probe input="a" delayMs={0} requests={requests} onError={onError} />);
    expect(requests).toHaveLength(1);
    expect(shown()).toBe('loading:none');
    const otherHandler = vi.fn<(text: string) => void>();
    rerender(<Probe input="a" delayMs={0} requests={requests} onError={otherHandler} />);
    expect(requests).toHaveLength(1);
    // The newest error handler is the one that hears about the failure.
    await settle(() => requests[0]!.reject('IO error: gone'));
    expect(otherHandler).toHaveBeenCalledWith('IO error: gone');
    expect(onError).not.toHaveBeenCalled();
  });
});
