// Asks the shell's folder dialog for the folder a workflow writes into. Only a text reply is a
// chosen folder; a failed dialog is handed to the panel's error channel like any failed command.

import { errorText } from '../../lib/bridge';
import { openDialog } from '../../lib/dialogs';

export async function askFolder(title: string, onError: (text: string) => void): Promise<string | undefined> {
  let reply: unknown;
  try {
    reply = await openDialog({ directory: true, multiple: false, title });
  } catch (error) {
    onError(errorText(error));
    return undefined;
  }
  return typeof reply === 'string' ? reply : undefined;
}
