// A read-only path field with browse buttons; the chosen folder or zip comes from the shell's
// native dialog and is handed to `onChange`.

import { useId } from 'react';
import { openDialog } from '../lib/dialogs';

export type PathPickerMode = 'folder' | 'update-pack';

export interface PathPickerProps {
  value: string;
  onChange: (path: string) => void;
  label: string;
  hint?: string;
  disabled?: boolean;
  mode?: PathPickerMode;
}

export function PathPicker({ value, onChange, label, hint, disabled = false, mode = 'folder' }: PathPickerProps) {
  const choose = async (kind: 'folder' | 'zip') => {
    if (disabled) return;
    const options =
      kind === 'folder'
        ? { directory: true, multiple: false, title: label }
        : { multiple: false, title: label, filters: [{ name: 'Update zip', extensions: ['zip'] }] };
    let reply: unknown;
    try {
      reply = await openDialog(options);
    } catch {
      // A dialog that fails is not reported here; the shown value stays.
      return;
    }
    if (typeof reply === 'string') onChange(reply);
  };

  const fieldId = useId();
  const packMode = mode === 'update-pack';
  return (
    <div className="path-picker">
      <label className="field-label" htmlFor={fieldId}>
        {label}
      </label>
      <div className="path-picker-row">
        <input
          id={fieldId}
          type="text"
          className="text-input"
          readOnly
          value={value}
          placeholder={packMode ? 'No update selected' : 'No folder selected'}
          onClick={() => void choose(packMode ? 'zip' : 'folder')}
        />
        {packMode ? (
          <>
            <button type="button" className="btn btn-primary" disabled={disabled} onClick={() => void choose('zip')}>
              Browse zip…
            </button>
            <button type="button" className="btn btn-secondary" disabled={disabled} onClick={() => void choose('folder')}>
              Folder…
            </button>
          </>
        ) : (
          <button type="button" className="btn btn-secondary" disabled={disabled} onClick={() => void choose('folder')}>
            Browse…
          </button>
        )}
      </div>
      {hint ? <p className="hint-text">{hint}</p> : null}
    </div>
  );
}
