import { afterEach, beforeEach, describe, expect, it, vi } from 'vitest';
import { errorText, invokeCommand, listenEvent } from './bridge';
import { installFakeBridge, type FakeBridge } from '../test/fakeBridge';

let bridge: FakeBridge;
beforeEach(() => {
  bridge = installFakeBridge();
});
afterEach(() => bridge.uninstall());

describe('invokeCommand', () => {
  it('hands the name and an empty record to the bridge and resolves with its reply', async () => {
    bridge.respond('list_instances_cmd', [{ name: 'A', path: '/a', launcher: 'curseforge' }]);
    await expect(invokeCommand('list_instances_cmd')).resolves.toEqual([
      { name: 'A', path: '/a', launcher: 'curseforge' },
    ]);
    expect(bridge.calls).toEqual([{ cmd: 'list_instances_cmd', args: {} }]);
  });

  it('rejects with the error value unchanged', async () => {
    const refusal = 'invalid args `path` for command `scan_instance_cmd`: command scan_instance_cmd missing required key path';
    bridge.fail('scan_instance_cmd', refusal);
    await expect(invokeCommand('scan_instance_cmd', {})).rejects.toBe(refusal);
  });

  it('looks the bridge up at every call', async () => {
    const first = installFakeBridge();
    first.respond('x', 1);
    await expect(invokeCommand('x')).resolves.toBe(1);
    const second = installFakeBridge();
    second.respond('x', 2);
    await expect(invokeCommand('x')).resolves.toBe(2);
  });

  it('rejects, without throwing, when the page has no bridge', async () => {
    bridge.uninstall();
    let pending: Promise<unknown> | undefined;
    expect(() => {
      pending = invokeCommand('list_instances_cmd');
    }).not.toThrow();
    await expect(pending).rejects.toBeInstanceOf(Error);
  });
});

describe('errorText', () => {
  it.each([
    { name: 'a text stays as it is', error: 'IO error: No such file or directory (os error 2)', text: 'IO error: No such file or directory (os error 2)' },
    { name: 'an Error shows its standard conversion', error: new Error('boom'), text: 'Error: boom' },
    { name: 'a number', error: 42, text: '42' },
  ])('$name', ({ error, text }) => {
    expect(errorText(error)).toBe(text);
  });
});

describe('listenEvent', () => {
  it('subscribes for every delivery and unsubscribes in the page first, then in the shell', async () => {
    const received = vi.fn();
    const unlisten = await listenEvent('import-progress', received);
    const listen = bridge.callsOf('plugin:event|listen');
    expect(listen).toHaveLength(1);
    expect(listen[0]!.args).toEqual({ event: 'import-progress', target: { kind: 'Any' }, handler: expect.any(Number) });

    bridge.emit('import-progress', { phase: 'download', current: 1, total: 2, file_name: 'a.jar' });
    bridge.emit('import-progress', { phase: 'apply', current: 1, total: 1 });
    expect(received.mock.calls.map(([message]) => message.payload.phase)).toEqual(['download', 'apply']);
    expect(received.mock.calls[0]![0]).toMatchObject({ event: 'import-progress', id: 1 });

    await unlisten();
    expect(bridge.callsOf('plugin:event|unlisten')[0]!.args).toEqual({ event: 'import-progress', eventId: 1 });
    bridge.emit('import-progress', { phase: 'apply', current: 1, total: 1 });
    expect(received).toHaveBeenCalledTimes(2);
  });

  it('fails with the shell\'s refusal when the listener cannot be registered', async () => {
    bridge.fail('plugin:event|listen', 'Command plugin:event|listen not allowed by ACL');
    await expect(listenEvent('import-progress', () => undefined)).rejects.toBe(
      'Command plugin:event|listen not allowed by ACL',
    );
  });
});
