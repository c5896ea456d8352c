import { describe, expect, it } from 'vitest';
import { askUser, openDialog, showMessage, type AskOptions, type MessageOptions } from './dialogs';
import { fakeBridgeForEachTest } from '../test/fakeBridge';

const bridge = fakeBridgeForEachTest();

describe('openDialog', () => {
  it('sends the dialog record as options and passes the reply back', async () => {
    bridge.respond('plugin:dialog|open', '/chosen');
    await expect(openDialog({ directory: true, multiple: false, title: 'Pick' })).resolves.toBe('/chosen');
    expect(bridge.calls).toEqual([
      { cmd: 'plugin:dialog|open', args: { options: { directory: true, multiple: false, title: 'Pick' } } },
    ]);
  });

  it('sends an empty record when none is given', async () => {
    bridge.respond('plugin:dialog|open', null);
    await expect(openDialog()).resolves.toBeNull();
    expect(bridge.calls[0]!.args).toEqual({ options: {} });
  });
});

describe('showMessage', () => {
  const cases: { name: string; options: MessageOptions; sent: Record<string, unknown> }[] = [
    { name: 'no options', options: {}, sent: { message: 'm' } },
    {
      name: 'a named button set is sent as it is',
      options: { title: 'T', kind: 'info', buttons: 'YesNo' },
      sent: { message: 'm', title: 'T', kind: 'info', buttons: 'YesNo' },
    },
    {
      name: 'ok and cancel labels',
      options: { buttons: { ok: 'Apply', cancel: 'Cancel' } },
      sent: { message: 'm', buttons: { OkCancelCustom: ['Apply', 'Cancel'] } },
    },
    {
      name: 'yes, no and cancel labels',
      options: { buttons: { yes: 'Y', no: 'N', cancel: 'C' } },
      sent: { message: 'm', buttons: { YesNoCancelCustom: ['Y', 'N', 'C'] } },
    },
    { name: 'ok label alone', options: { buttons: { ok: 'Fine' } }, sent: { message: 'm', buttons: { OkCustom: 'Fine' } } },
    {
      name: 'any other record is left out',
      options: { kind: 'warning', buttons: { yes: 'Y' } as unknown as MessageOptions['buttons'] },
      sent: { message: 'm', kind: 'warning' },
    },
  ];
  it.each(cases)('$name', async ({ options, sent }) => {
    bridge.respond('plugin:dialog|message', 'Ok');
    await showMessage('m', options);
    expect(bridge.calls[0]!.args).toEqual(sent);
    expect(Object.keys(bridge.calls[0]!.args)).toEqual(Object.keys(sent));
  });
});

describe('askUser', () => {
  const cases: {
    name: string;
    options: string | AskOptions;
    reply: unknown;
    answer: boolean;
    sent: Record<string, unknown>;
  }[] = [
    {
      name: 'custom labels, OK pressed',
      options: { title: 'Apply update?', kind: 'warning', okLabel: 'Apply', cancelLabel: 'Cancel' },
      reply: 'Apply',
      answer: true,
      sent: { message: 'q', title: 'Apply update?', kind: 'warning', buttons: { OkCancelCustom: ['Apply', 'Cancel'] } },
    },
    {
      name: 'custom labels, cancel pressed',
      options: { title: 'Create update for friends?', kind: 'info', okLabel: 'Create', cancelLabel: 'Cancel' },
      reply: 'Cancel',
      answer: false,
      sent: {
        message: 'q',
        title: 'Create update for friends?',
        kind: 'info',
        buttons: { OkCancelCustom: ['Create', 'Cancel'] },
      },
    },
    {
      name: 'no labels asks Yes/No and Yes is true',
      options: {},
      reply: 'Yes',
      answer: true,
      sent: { message: 'q', buttons: 'YesNo' },
    },
    { name: 'no labels, No is false', options: {}, reply: 'No', answer: false, sent: { message: 'q', buttons: 'YesNo' } },
    {
      name: 'a text is the title',
      options: 'Sure?',
      reply: 'Yes',
      answer: true,
      sent: { message: 'q', title: 'Sure?', buttons: 'YesNo' },
    },
    {
      name: 'only a cancel label pairs it with Yes',
      options: { cancelLabel: 'Stop' },
      reply: 'Yes',
      answer: true,
      sent: { message: 'q', buttons: { OkCancelCustom: ['Yes', 'Stop'] } },
    },
    {
      name: 'only an OK label pairs it with No',
      options: { okLabel: 'Go' },
      reply: 'No',
      answer: false,
      sent: { message: 'q', buttons: { OkCancelCustom: ['Go', 'No'] } },
    },
    { name: 'a box closed without a text is false', options: {}, reply: null, answer: false, sent: { message: 'q', buttons: 'YesNo' } },
  ];
  it.each(cases)('$name', async ({ options, reply, answer, sent }) => {
    bridge.respond('plugin:dialog|message', reply);
    await expect(askUser('q', options)).resolves.toBe(answer);
    expect(bridge.calls[0]!.args).toEqual(sent);
  });
});
