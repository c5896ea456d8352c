// The shell's built-in dialog service: the native file and folder chooser (`openDialog`) and the
// native message box (`showMessage`), with `askUser` turning a message box into a yes/no answer.

import { invokeCommand } from './bridge';

export interface DialogFilter {
  name: string;
  extensions: string[];
}

export interface OpenDialogOptions {
  directory?: boolean;
  multiple?: boolean;
  title?: string;
  filters?: DialogFilter[];
}

/** Resolves to the chosen path, or to null (or anything else but a text) when nothing was chosen. */
export function openDialog(options: OpenDialogOptions = {}): Promise<unknown> {
  return invokeCommand('plugin:dialog|open', { options });
}

export type MessageKind = 'info' | 'warning' | 'error';

export type MessageButtons =
  | string
  | { ok: string; cancel: string }
  | { yes: string; no: string; cancel: string }
  | { ok: string };

export interface MessageOptions {
  title?: string;
  kind?: MessageKind;
  buttons?: MessageButtons;
}

function has(record: object, key: string): boolean {
  return Object.prototype.hasOwnProperty.call(record, key);
}

// The message box names its custom button sets by the number of labels they carry.
function encodeButtons(buttons: MessageButtons): unknown {
  if (typeof buttons === 'string') return buttons;
  const record = buttons as Record<string, string>;
  if (has(record, 'ok') && has(record, 'cancel')) {
    return { OkCancelCustom: [record.ok, record.cancel] };
  }
  if (has(record, 'yes') && has(record, 'no') && has(record, 'cancel')) {
    return { YesNoCancelCustom: [record.yes, record.no, record.cancel] };
  }
  if (has(record, 'ok')) return { OkCustom: record.ok };
  return undefined;
}

/** Resolves to the text of the button the user pressed. */
export function showMessage(message: string, options: MessageOptions = {}): Promise<unknown> {
  const args: Record<string, unknown> = { message };
  if (options.title !== undefined) args.title = options.title;
  if (options.kind !== undefined) args.kind = options.kind;
  if (options.buttons !== undefined) {
    const buttons = encodeButtons(options.buttons);
    if (buttons !== undefined) args.buttons = buttons;
  }
  return invokeCommand('plugin:dialog|message', args);
}

export interface AskOptions {
  title?: string;
  kind?: MessageKind;
  okLabel?: string;
  cancelLabel?: string;
}

/** Asks a question in a native message box; true only when the OK button was pressed. */
export async function askUser(message: string, options: string | AskOptions = {}): Promise<boolean> {
  const asked: AskOptions = typeof options === 'string' ? { title: options } : options;
  const okLabel = asked.okLabel ?? 'Yes';
  const custom = Boolean(asked.okLabel) || Boolean(asked.cancelLabel);
  const buttons: MessageButtons = custom
    ? { ok: okLabel, cancel: asked.cancelLabel ?? 'No' }
    : 'YesNo';
  const reply = await showMessage(message, { title: asked.title, kind: asked.kind, buttons });
  return reply === okLabel;
}
