// A stand-in for the shell's injected bridge in component tests. Every call is recorded; a command
// answers through a scripted responder, or else stays pending until the test settles it, so tests
// can make answers arrive in any order. Events are delivered the way the shell does it, through
// runCallback with {event, id, payload}.

import { afterEach, beforeEach, vi } from 'vitest';
import type { CommandArgs, KivIpc } from '../lib/bridge';

export interface RecordedCall {
  cmd: string;
  args: CommandArgs;
}

export interface PendingCall extends RecordedCall {
  resolve: (value: unknown) => void;
  reject: (error: unknown) => void;
  settled: boolean;
}

export type Responder = (args: CommandArgs) => unknown;

export interface FakeBridge {
  calls: RecordedCall[];
  /** Scripts a command: a function of the arguments, or a fixed value. A thrown error or a rejected promise fails the call. */
  respond(cmd: string, responder: Responder | unknown): void;
  /** Scripts a command to fail with the given error value. */
  fail(cmd: string, error: unknown): void;
  /** The calls of `cmd` that had no responder and are not settled yet, oldest first. */
  pending(cmd: string): PendingCall[];
  callsOf(cmd: string): RecordedCall[];
  emit(event: string, payload: unknown): void;
  uninstall(): void;
}

export function installFakeBridge(): FakeBridge {
  const calls: RecordedCall[] = [];
  const waiting: PendingCall[] = [];
  const responders = new Map<string, Responder>();
  const callbacks = new Map<number, (payload: unknown) => void>();
  const listeners: { event: string; id: number; handler: number }[] = [];
  let nextHandle = 1;
  let nextEventId = 1;

  responders.set('plugin:event|listen', (args) => {
    const id = nextEventId++;
    listeners.push({ event: String(args.event), id, handler: Number(args.handler) });
    return id;
  });
  responders.set('plugin:event|unlisten', () => null);

  const ipc: KivIpc = {
    invoke(cmd, args = {}) {
      calls.push({ cmd, args });
      const responder = responders.get(cmd);
      if (responder) {
        try {
          return Promise.resolve(responder(args));
        } catch (error) {
          return Promise.reject(error);
        }
      }
      return new Promise((resolve, reject) => {
        const call: PendingCall = {
          cmd,
          args,
          settled: false,
          resolve: (value) => {
            call.settled = true;
            resolve(value);
          },
          reject: (error) => {
            call.settled = true;
            reject(error);
          },
        };
        waiting.push(call);
      });
    },
    transformCallback(callback, once = false) {
      const handle = nextHandle++;
      callbacks.set(handle, (payload) => {
        if (once) callbacks.delete(handle);
        callback(payload);
      });
      return handle;
    },
    unregisterCallback(id) {
      callbacks.delete(id);
    },
    runCallback(id, payload) {
      callbacks.get(id)?.(payload);
    },
  };

  window.__KIV_IPC__ = ipc;
  window.__KIV_EVENTS__ = {
    unregisterListener(event, eventId) {
      const index = listeners.findIndex((listener) => listener.event === event && listener.id === eventId);
      if (index >= 0) listeners.splice(index, 1);
    },
  };

  return {
    calls,
    respond(cmd, responder) {
      responders.set(cmd, typeof responder === 'function' ? (responder as Responder) : () => responder);
    },
    fail(cmd, error) {
      responders.set(cmd, () => Promise.reject(error));
    },
    pending(cmd) {
      return waiting.filter((call) => call.cmd === cmd && !call.settled);
    },
    callsOf(cmd) {
      return calls.filter((call) => call.cmd === cmd);
    },
    emit(event, payload) {
      for (const listener of listeners.filter((item) => item.event === event)) {
        ipc.runCallback(listener.handler, { event, id: listener.id, payload });
      }
    },
    uninstall() {
      delete window.__KIV_IPC__;
      delete window.__KIV_EVENTS__;
    },
  };
}

export interface BridgeForEachTestOptions {
  /** Runs every test of the file on fake timers, the bridge installed after the switch. */
  fakeTimers?: boolean;
}

/**
 * Gives every test of the calling file a fresh fake bridge, installed before the test and removed
 * after it. The object answered stands for the bridge of the test that runs.
 */
export function fakeBridgeForEachTest({ fakeTimers = false }: BridgeForEachTestOptions = {}): FakeBridge {
  let current: FakeBridge | undefined;
  beforeEach(() => {
    if (fakeTimers) vi.useFakeTimers();
    current = installFakeBridge();
  });
  afterEach(() => {
    current?.uninstall();
    current = undefined;
    if (fakeTimers) vi.useRealTimers();
  });
  const now = (): FakeBridge => {
    if (!current) throw new Error('the fake bridge is used outside a test');
    return current;
  };
  return {
    get calls() {
      return now().calls;
    },
    respond: (cmd, responder) => now().respond(cmd, responder),
    fail: (cmd, error) => now().fail(cmd, error),
    pending: (cmd) => now().pending(cmd),
    callsOf: (cmd) => now().callsOf(cmd),
    emit: (event, payload) => now().emit(event, payload),
    uninstall: () => now().uninstall(),
  };
}
