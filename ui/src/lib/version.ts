// Loaded on demand after the first render: the application's version from the shell's built-in
// version service.

import { invokeCommand } from './bridge';

export async function getVersion(): Promise<string> {
  return invokeCommand<string>('plugin:app|version', {});
}
