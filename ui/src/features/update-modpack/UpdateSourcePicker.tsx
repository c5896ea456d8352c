// Choosing the update pack a friend shared: a direct download link or a zip or folder on this PC,
// in two source tabs; once a pack is chosen, the chosen pack with its origin and a way back.

import { useState, type ReactNode } from 'react';
import { openDialog } from '../../lib/dialogs';
import { truncateMiddle } from '../../lib/format';
import { RoleTabs, type RoleTab } from '../shared/RoleTabs';

export type PackSource = 'local' | 'url';

export interface UpdateSourcePickerProps {
  packPath: string;
  packSource: PackSource | undefined;
  sourceLabel: string;
  updateUrl: string;
  onUpdateUrlChange: (text: string) => void;
  onSelectLocal: (path: string) => void;
  onDownloadUrl: () => void;
  onClear: () => void;
  disabled?: boolean;
  downloading?: boolean;
  /** The chosen pack could not be read (its error is in the banner), so it is not offered as ready. */
  unreadable?: boolean;
}

export interface UpdateSourceTabsProps {
  disabled: boolean;
  localContent: ReactNode;
  urlContent: ReactNode;
}

const sourceTabs: RoleTab<PackSource>[] = [
  { id: 'url', label: 'From a link' },
  { id: 'local', label: 'From my PC' },
];

export function UpdateSourceTabs({ disabled, localContent, urlContent }: UpdateSourceTabsProps) {
  const [activeSource, setActiveSource] = useState<PackSource>('url');
  return (
    <>
      <div className="update-source-header">
        <p className="field-label">Update from your friend</p>
        <p className="hint-text update-source-subtitle">
          Two ways to load the same update — pick a file on your PC or paste a download link.
        </p>
      </div>
      <RoleTabs
        tabs={sourceTabs}
        active={activeSource}
        onSelect={setActiveSource}
        label="How to load the update"
        className="role-tabs update-source-tabs"
        disabled={disabled}
      />
      <div className="update-source-tabpanel" role="tabpanel">
        {activeSource === 'local' ? localContent : urlContent}
      </div>
    </>
  );
}

const zipDialog = {
  multiple: false,
  title: 'Select update zip',
  filters: [{ name: 'Update zip', extensions: ['zip'] }],
};
const folderDialog = { directory: true, multiple: false, title: 'Select update folder' };

export function UpdateSourcePicker({
  packPath,
  packSource,
  sourceLabel,
  updateUrl,
  onUpdateUrlChange,
  onSelectLocal,
  onDownloadUrl,
  onClear,
  disabled = false,
  downloading = false,
  unreadable = false,
}: UpdateSourcePickerProps) {
  if (packPath) {
    return (
      <section className="update-source-picker">
        <div className="update-source-header">
          <p className="field-label">Update from your friend</p>
          <p className="hint-text update-source-subtitle">
            Load the update package your friend shared — from a file on your PC or a download link.
          </p>
        </div>
        <div className="update-source-selected" aria-live="polite">
          <span className="update-source-selected-badge">Selected</span>
          <div className="update-source-selected-body">
            <p className="update-source-selected-title">
              {unreadable ? 'This update could not be read' : 'Update ready to review'}
            </p>
            <p className="update-source-selected-meta">
              {packSource === 'url' ? 'From download link' : 'From my PC'}
            </p>
            <p className="update-source-selected-detail" title={sourceLabel}>
              {truncateMiddle(sourceLabel, 72)}
            </p>
          </div>
          <button
            type="button"
            className="btn btn-secondary btn-small"
            disabled={disabled || downloading}
            onClick={onClear}
          >
            Choose different update
          </button>
        </div>
      </section>
    );
  }

  const browse = async (options: typeof zipDialog | typeof folderDialog) => {
    if (disabled) return;
    let reply: unknown;
    try {
      reply = await openDialog(options);
    } catch {
      // Like the folder picker, a dialog that fails chooses nothing and is not reported.
      return;
    }
    if (typeof reply === 'string') onSelectLocal(reply);
  };

  const link = updateUrl.trim();
  const localContent = (
    <div className="update-source-panel">
      <p className="hint-text">
        Pick the <strong>.zip</strong> or <strong>folder</strong> your friend sent you.
      </p>
      <div className="update-source-actions">
        <button type="button" className="btn btn-primary" disabled={disabled} onClick={() => void browse(zipDialog)}>
          Browse zip…
        </button>
        <button
          type="button"
          className="btn btn-secondary"
          disabled={disabled}
          onClick={() => void browse(folderDialog)}
        >
          Browse folder…
        </button>
      </div>
    </div>
  );
  const urlContent = (
    <div className="update-source-panel">
      <p className="hint-text">
        Paste a <strong>direct link</strong> to the update <strong>.zip</strong>. KIV downloads it for you — same result
        as picking the file yourself.
      </p>
      <div className="url-download-row">
        <input
          id="update-download-url"
          className="text-input"
          type="url"
          aria-label="Update download link"
          placeholder="https://…/update.zip"
          value={updateUrl}
          disabled={disabled || downloading}
          onChange={(event) => onUpdateUrlChange(event.target.value)}
          onKeyDown={(event) => {
            if (event.key !== 'Enter' || !link) return;
            // The field is disabled while the download runs, and gives up the focus now: the
            // engine would drop it only at its next drawing, and a field still focused then is
            // scrolled back into view when its width changes, taking a failure's banner out of
            // sight.
            event.currentTarget.blur();
            onDownloadUrl();
          }}
        />
        <button
          type="button"
          className="btn btn-primary"
          disabled={disabled || downloading || !link}
          onClick={onDownloadUrl}
        >
          {downloading ? 'Downloading…' : 'Download'}
        </button>
      </div>
      <p className="hint-text">
        Share-page links (Google Drive view pages) usually won't work — use a direct download link.
      </p>
    </div>
  );
  return (
    <section className="update-source-picker">
      <UpdateSourceTabs disabled={disabled} localContent={localContent} urlContent={urlContent} />
    </section>
  );
}
