// The page's one way to the desktop shell: `invokeCommand` hands a command name and its argument
// record to the bridge object the shell injects (window.__KIV_IPC__) and returns its promise as it
// is, and `listenEvent` subscribes a page function to one of the shell's pushed events.

export type CommandArgs = Record<string, unknown>;

export interface KivIpc {
  invoke(cmd: string, args?: CommandArgs): Promise<unknown>;
  transformCallback(callback: (payload: unknown) => void, once?: boolean): number;
  unregisterCallback(id: number): void;
  runCallback(id: number, payload: unknown): void;
}

export interface KivEvents {
  unregisterListener(event: string, eventId: number): void;
}

declare global {
  interface Window {
    __KIV_IPC__?: KivIpc;
    __KIV_EVENTS__?: KivEvents;
  }
}

// The bridge is looked up at every call rather than captured once, so a page opened before the
// shell's script ran, or a test that swaps the bridge, always reaches the current one.
function currentBridge(): KivIpc {
  const bridge = window.__KIV_IPC__;
  if (!bridge) {
    throw new Error('The KIV desktop bridge is not available in this page.');
  }
  return bridge;
}

export function invokeCommand<T = unknown>(cmd: string, args: CommandArgs = {}): Promise<T> {
  // A missing bridge becomes a rejected promise like any other failed call, never a throw.
  try {
    return currentBridge().invoke(cmd, args) as Promise<T>;
  } catch (error) {
    return Promise.reject(error);
  }
}

/** The short name the house style uses for the same typed call. */
export const invoke = invokeCommand;

/** One pushed event as the shell delivers it to a listener. */
export interface EventMessage<T> {
  event: string;
  id: number;
  payload: T;
}

export type Unlisten = () => Promise<void>;

/**
 * Subscribes `handler` to every delivery of `event`. Resolves once the shell has registered the
 * listener, with the operation that removes it again (first from the page's registry, then in
 * the shell).
 */
export async function listenEvent<T>(
  event: string,
  handler: (message: EventMessage<T>) => void,
): Promise<Unlisten> {
  const bridge = currentBridge();
  const handle = bridge.transformCallback((message) => handler(message as EventMessage<T>));
  let eventId: number;
  try {
    eventId = await invokeCommand<number>('plugin:event|listen', {
      event,
      target: { kind: 'Any' },
      handler: handle,
    });
  } catch (error) {
    bridge.unregisterCallback(handle);
    throw error;
  }
  return async () => {
    window.__KIV_EVENTS__?.unregisterListener(event, eventId);
    await invokeCommand('plugin:event|unlisten', { event, eventId });
  };
}

/**
 * The display text of a failed call: the standard text conversion of the error value, so the
 * plain texts the shell rejects with are shown exactly as they arrive.
 */
export function errorText(error: unknown): string {
  return String(error);
}
