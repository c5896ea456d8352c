// The application screen: header, start-up update dialog, settings, the one error banner, the
// workflow tabs, the shared instance choice and card, and the panel of the active tab. It owns
// the selected folder, remembers it across starts and scans it whenever it or the toggle changes.

import { useCallback, useEffect, useRef, useState } from 'react';
import { StatusBarLayout, StatusSlotProvider, useStatusSlot } from '../components/StatusBar';
import { CreateServerPanel } from '../features/create-server/CreateServerPanel';
import { AppUpdateDialog } from '../features/app-update/AppUpdateDialog';
import { SettingsPanel } from '../features/settings/SettingsPanel';
import { UpdateModpackPanel } from '../features/update-modpack/UpdateModpackPanel';
import { errorText } from '../lib/bridge';
import { listInstances, scanInstance } from '../lib/commands';
import type { InstanceSummary } from '../lib/types';
import { useLiveRequest } from '../lib/useLiveRequest';
import { InstanceCard } from './InstanceCard';
import { InstancePicker } from './InstancePicker';
import { readLastInstance, writeLastInstance } from './lastInstance';

export type Workflow = 'update' | 'server';

/** The version shown until the shell's version service answers. */
export const fallbackVersion = '1.8.8';

const workflowTabs: { id: Workflow; label: string }[] = [
  { id: 'update', label: 'Update modpack' },
  { id: 'server', label: 'Create server' },
];

export function AppShell() {
  const [workflow, setWorkflow] = useState<Workflow>('update');
  const [instances, setInstances] = useState<InstanceSummary[]>([]);
  const [selectedPath, setSelectedPath] = useState<string>(readLastInstance);
  const [includeDisabled, setIncludeDisabled] = useState(false);
  const [appVersion, setAppVersion] = useState(fallbackVersion);
  const [settingsShown, setSettingsShown] = useState(false);
  const [startupDialogShown, setStartupDialogShown] = useState(true);
  // Each failure counts, also one with the same text as the one shown: it is announced again.
  const [banner, setBanner] = useState<{ text: string; number: number } | undefined>(undefined);
  // The error banner and the panels' working banners stand in the status bar below the content,
  // so the page is never scrolled to show one and nothing moves as one comes.
  const statusSlot = useStatusSlot();

  // One function for the whole life of the screen, so panels that watch their inputs never
  // restart work because of it, and late failures of a discarded panel still reach the banner.
  const showError = useCallback(
    (text: string) => setBanner((previous) => ({ text, number: (previous?.number ?? 0) + 1 })),
    [],
  );

  useEffect(() => {
    listInstances().then(
      (list) => setInstances(Array.isArray(list) ? list : []),
      (error: unknown) => showError(errorText(error)),
    );
  }, [showError]);

  useEffect(() => {
    // The version lives in a chunk of its own, loaded after the first render; any failure keeps
    // the fallback text without a message. A screen that is gone before the chunk arrives asks
    // nothing.
    let active = true;
    import('../lib/version')
      .then((chunk) => (active ? chunk.getVersion() : undefined))
      .then(
        (version) => {
          if (active && typeof version === 'string') setAppVersion(version);
        },
        () => undefined,
      );
    return () => {
      active = false;
    };
  }, []);

  useEffect(() => {
    writeLastInstance(selectedPath);
  }, [selectedPath]);

  // Counts the scans asked for by a workflow that changed the selected folder's files.
  const [rescans, setRescans] = useState(0);
  const selectedRef = useRef(selectedPath);
  selectedRef.current = selectedPath;
  // A folder no longer selected is scanned again when it is chosen again; the same function for
  // the screen's whole life, like `showError`.
  const rescanInstance = useCallback((folder: string) => {
    if (folder !== '' && folder === selectedRef.current) setRescans((count) => count + 1);
  }, []);

  const scan = useLiveRequest(
    selectedPath ? () => scanInstance(selectedPath, includeDisabled).then((report) => report.instance) : null,
    [selectedPath, includeDisabled, rescans],
    { delayMs: 0, onError: showError },
  );
  const instance = scan.result;
  const instanceLoading = scan.loading;

  const listEntry = instances.find((item) => item.path === selectedPath);
  const sourceName = instance?.name ?? listEntry?.name ?? 'My modpack';

  const errorBanner =
    banner === undefined ? null : (
      // A new element for every failure, so assistive technology announces each one as it comes.
      <div className="error-banner" role="alert" key={banner.number}>
        <p>{banner.text}</p>
        <button type="button" className="btn btn-secondary btn-small" onClick={() => setBanner(undefined)}>
          Dismiss
        </button>
      </div>
    );

  return (
    <StatusBarLayout slot={statusSlot} status={errorBanner}>
      <div className="app">
        <header className="app-header">
          <div>
            <p className="eyebrow">Orvane</p>
            <h1>KIV</h1>
          </div>
          <div className="app-header-meta">
            <p className="tagline">Update · Create · Repair</p>
            <div className="app-header-actions">
              <button
                type="button"
                className="btn btn-secondary btn-small"
                onClick={() => setSettingsShown((shown) => !shown)}
              >
                Settings
              </button>
              <p className="app-version" aria-label="App version">
                v{appVersion}
              </p>
            </div>
          </div>
        </header>

        {startupDialogShown ? (
          <AppUpdateDialog autoStart onClose={() => setStartupDialogShown(false)} />
        ) : null}

        {settingsShown ? <SettingsPanel appVersion={appVersion} onClose={() => setSettingsShown(false)} /> : null}

        <main className="app-main">
          <div className="workflow-tabs" role="tablist" aria-label="Main workflows">
            {workflowTabs.map((tab) => (
              <button
                key={tab.id}
                type="button"
                role="tab"
                aria-selected={workflow === tab.id}
                className={workflow === tab.id ? 'workflow-tab workflow-tab-active' : 'workflow-tab'}
                onClick={() => setWorkflow(tab.id)}
              >
                {tab.label}
              </button>
            ))}
          </div>

          <InstancePicker instances={instances} selectedPath={selectedPath} onSelectPath={setSelectedPath} />
          <InstanceCard instance={instance} loading={instanceLoading} />

          <label className="checkbox-label include-disabled-toggle">
            <input
              type="checkbox"
              checked={includeDisabled}
              onChange={(event) => setIncludeDisabled(event.target.checked)}
            />
            Include disabled mods
          </label>

          <StatusSlotProvider value={statusSlot}>
            {workflow === 'update' ? (
              <UpdateModpackPanel
                sourcePath={selectedPath}
                sourceName={sourceName}
                instance={instance}
                instanceLoading={instanceLoading}
                includeDisabled={includeDisabled}
                onError={showError}
                onInstanceChanged={rescanInstance}
              />
            ) : (
              <CreateServerPanel
                instancePath={selectedPath}
                instance={instance}
                includeDisabled={includeDisabled}
                onError={showError}
              />
            )}
          </StatusSlotProvider>
        </main>
      </div>
    </StatusBarLayout>
  );
}
