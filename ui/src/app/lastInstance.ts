// The one entry the page keeps in the web view's local storage: the last selected instance folder.
// Storage that cannot be read or written is treated as empty and never stops the screen.

export const lastInstanceKey = 'kiv:last-instance-path';

export function readLastInstance(): string {
  try {
    return window.localStorage.getItem(lastInstanceKey) ?? '';
  } catch {
    return '';
  }
}

export function writeLastInstance(path: string): void {
  try {
    if (path) {
      window.localStorage.setItem(lastInstanceKey, path);
    } else {
      window.localStorage.removeItem(lastInstanceKey);
    }
  } catch {
    // A full or refused store only loses the memory of this choice for the next start.
  }
}
