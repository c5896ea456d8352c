// The settings panel that the header's "Settings" button shows and hides: the optional CurseForge
// key, which the shell keeps in its settings file, and the manual check for an application update.
// The key is a secret: the field masks it and the panel keeps no copy beyond its own life.

import { useEffect, useState } from 'react';
import { errorText } from '../../lib/bridge';
import { getAppSettings, saveAppSettings } from '../../lib/commands';
import { trimWhiteSpace } from '../../lib/format';
import { revealOnArrival } from '../../lib/reveal';
import { AppUpdateDialog } from '../app-update/AppUpdateDialog';

export interface SettingsPanelProps {
  appVersion: string;
  onClose: () => void;
}

/** Where a CurseForge API key is made; opened in the user's browser. */
export const curseForgeConsoleUrl = 'https://console.curseforge.com/';

export function SettingsPanel({ appVersion, onClose }: SettingsPanelProps) {
  const [keyText, setKeyText] = useState('');
  const [loading, setLoading] = useState(true);
  const [saving, setSaving] = useState(false);
  const [savedMessage, setSavedMessage] = useState<string | undefined>(undefined);
  const [failure, setFailure] = useState<string | undefined>(undefined);
  const [dialogShown, setDialogShown] = useState(false);

  useEffect(() => {
    getAppSettings()
      .then(
        (settings) => {
          const stored = settings?.curseforge_api_key;
          setKeyText(typeof stored === 'string' ? stored : '');
        },
        (error: unknown) => setFailure(errorText(error)),
      )
      .finally(() => setLoading(false));
  }, []);

  const save = () => {
    setSaving(true);
    setFailure(undefined);
    setSavedMessage(undefined);
    // Trimmed like the core trims, so a key the core would call blank is never stored. The field
    // keeps what was typed; only the stored key is trimmed.
    const trimmed = trimWhiteSpace(keyText);
    saveAppSettings({ curseforge_api_key: trimmed === '' ? null : trimmed })
      .then(
        () => setSavedMessage('Saved.'),
        (error: unknown) => setFailure(errorText(error)),
      )
      .finally(() => setSaving(false));
  };

  return (
    <section className="panel settings-panel">
      <div className="settings-header">
        <h2>Settings</h2>
        <button type="button" className="btn btn-secondary btn-small" onClick={onClose}>
          Close
        </button>
      </div>
      {loading ? (
        <p className="hint-text">Loading…</p>
      ) : (
        <>
          <div className="subsection">
            <h3>App updates</h3>
            <p className="panel-subtitle">
              {appVersion ? `You're on v${appVersion}. ` : ''}
              KIV checks for updates when it starts. Choosing Install closes KIV, updates it silently, then restarts it
              automatically — wait for that restart and don't open KIV yourself mid-update.
            </p>
            <div className="picker-actions">
              <button type="button" className="btn btn-secondary" onClick={() => setDialogShown(true)}>
                Check for updates
              </button>
            </div>
          </div>
          <p className="panel-subtitle">Optional: improves downloads for CurseForge-only mods. Stored only on this PC.</p>
          <label className="field-label" htmlFor="settings-cf-key">
            CurseForge key (optional)
          </label>
          <input
            id="settings-cf-key"
            className="text-input"
            type="password"
            autoComplete="off"
            placeholder="Paste key here"
            value={keyText}
            onChange={(event) => setKeyText(event.target.value)}
          />
          <p className="hint-text">
            <a href={curseForgeConsoleUrl} target="_blank" rel="noreferrer">
              Get a key
            </a>{' '}
            if some mods fail to download during updates. You can also set <code>KIV_CURSEFORGE_API_KEY</code> in the
            environment.
          </p>
          <div className="picker-actions">
            <button type="button" className="btn btn-primary" disabled={saving} onClick={save}>
              {saving ? 'Saving…' : 'Save'}
            </button>
          </div>
          {/* Below "Save", which may stand at the bottom of a small window: the answer is brought
              into view as it comes. */}
          {savedMessage === undefined ? null : (
            <p className="hint-text success-text" ref={revealOnArrival}>
              {savedMessage}
            </p>
          )}
          {failure === undefined ? null : (
            <p className="hint-text error-text" ref={revealOnArrival}>
              {failure}
            </p>
          )}
        </>
      )}
      {dialogShown ? <AppUpdateDialog autoStart open onClose={() => setDialogShown(false)} /> : null}
    </section>
  );
}
