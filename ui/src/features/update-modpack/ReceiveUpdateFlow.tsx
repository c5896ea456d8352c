// The receiver's side of modpack sync: choose the update pack a friend shared (link, zip or
// folder), see what it would still change in the selected modpack, confirm, and apply it while the
// shell reports progress. The manifest read and the preview wait 300 ms for a pause in their
// inputs and drop stale answers; the link download and the import disable the picker instead.

import { useCallback, useEffect, useRef, useState } from 'react';
import { ChangeList } from '../../components/ChangeList';
import { LoadingBanner } from '../../components/LoadingBanner';
import { StatusBanners } from '../../components/StatusBar';
import { StatChips } from '../../components/StatChips';
import { StepList } from '../../components/StepList';
import { SuccessCard } from '../../components/SuccessCard';
import { SummaryCard } from '../../components/SummaryCard';
import { errorText, listenEvent, type Unlisten } from '../../lib/bridge';
import { holdInView } from '../../lib/hold';
import { revealOnArrival } from '../../lib/reveal';
import {
  downloadUpdatePackFromUrl,
  importUpdatePack,
  previewImportUpdate,
  readUpdatePackManifest,
} from '../../lib/commands';
import { askUser } from '../../lib/dialogs';
import { countChanges } from '../../lib/format';
import type { ImportProgress, ImportResult, InstanceInfo, ModDeltaEntry } from '../../lib/types';
import { useLiveRequest } from '../../lib/useLiveRequest';
import { LinkedInstanceField } from './LinkedInstanceField';
import { UpdateSourcePicker, type PackSource } from './UpdateSourcePicker';

export interface ReceiveUpdateFlowProps {
  sourcePath: string;
  sourceName: string;
  instance: InstanceInfo | undefined;
  instanceLoading?: boolean;
  onError: (text: string) => void;
  /** Asks the screen to scan `folder` again: an import changed the jars in it. */
  onInstanceChanged?: (folder: string) => void;
}

/** The pause after the last change of the chosen pack or modpack before the shell is asked. */
export const receiveDebounceMs = 300;
/** How long "Downloaded update" or "Using cached update" stays after a link download. */
export const downloadNoticeMs = 2500;
/** Up to this many pending changes the change list is open at first. */
export const openChangeListLimit = 12;

const plural = (count: number) => (count === 1 ? '' : 's');

export function applyConfirmation(sourceName: string, total: number): string {
  return `Apply this update to ${sourceName || 'your modpack'}? ${total} mod${plural(total)} will change.`;
}

export function downloadProgressText(progress: ImportProgress): string {
  return `Downloading mod ${progress.current} of ${progress.total}…`;
}

export function importResultLine(result: ImportResult): string {
  // A jar copied over one of the same name is in both lists: each file name counts once.
  const changed = new Set([...(result.copied ?? []), ...(result.overwritten ?? [])]).size;
  const removed = result.removed?.length ?? 0;
  const downloaded = result.downloaded?.length ?? 0;
  let line = `${changed} mod${plural(changed)} added or updated`;
  if (removed > 0) line += `, ${removed} removed`;
  if (downloaded > 0) line += `, ${downloaded} downloaded`;
  return `${line}.`;
}

export function ReceiveUpdateFlow({
  sourcePath,
  sourceName,
  instance,
  instanceLoading = false,
  onError,
  onInstanceChanged,
}: ReceiveUpdateFlowProps) {
  const [packPath, setPackPath] = useState('');
  const [packSource, setPackSource] = useState<PackSource | undefined>(undefined);
  const [sourceLabel, setSourceLabel] = useState('');
  const [updateUrl, setUpdateUrl] = useState('');
  const [importing, setImporting] = useState(false);
  const [downloading, setDownloading] = useState(false);
  const [statusText, setStatusText] = useState<string | undefined>(undefined);
  const [lastProgress, setLastProgress] = useState<ImportProgress | undefined>(undefined);
  const [lastResult, setLastResult] = useState<ImportResult | undefined>(undefined);

  // The values the asynchronous steps compare against when their answers arrive.
  const mounted = useRef(true);
  const current = useRef({ sourcePath, packPath });
  current.current = { sourcePath, packPath };
  const noticeTimer = useRef<ReturnType<typeof setTimeout> | undefined>(undefined);
  const clearNotice = () => {
    clearTimeout(noticeTimer.current);
    noticeTimer.current = undefined;
  };
  useEffect(() => {
    mounted.current = true;
    return () => {
      mounted.current = false;
      clearNotice();
    };
  }, []);

  const manifest = useLiveRequest(packPath ? () => readUpdatePackManifest(packPath) : null, [packPath], {
    delayMs: receiveDebounceMs,
    onError,
  });
  const packManifest = manifest.result;
  const preview = useLiveRequest(
    sourcePath && packPath && packManifest ? () => previewImportUpdate(sourcePath, packPath) : null,
    [sourcePath, packPath, packManifest],
    { delayMs: receiveDebounceMs, onError },
  );

  // The changes shown are the live preview's, or the preview fetched right after an import, until
  // the live preview answers anew (or is cleared).
  const [shown, setShown] = useState<{ live: ModDeltaEntry[] | undefined; changes: ModDeltaEntry[] | undefined }>({
    live: preview.result,
    changes: preview.result,
  });
  let pendingChanges = shown.changes;
  if (shown.live !== preview.result) {
    pendingChanges = preview.result;
    setShown({ live: preview.result, changes: preview.result });
  }

  const readingManifest = manifest.loading;
  const checkingChanges = preview.loading;
  const busy = importing || downloading;
  const counts = pendingChanges ? countChanges(pendingChanges) : undefined;
  const alreadyApplied = packManifest !== undefined && pendingChanges !== undefined && pendingChanges.length === 0;
  const upToDate =
    lastResult !== undefined &&
    (lastResult.skipped?.length ?? 0) > 0 &&
    (lastResult.copied?.length ?? 0) === 0 &&
    (lastResult.overwritten?.length ?? 0) === 0 &&
    (lastResult.removed?.length ?? 0) === 0;

  const onSelectLocal = (path: string) => {
    setPackPath(path);
    setPackSource('local');
    setSourceLabel(path);
    setLastResult(undefined);
  };

  const onClear = () => {
    setPackPath('');
    setPackSource(undefined);
    setSourceLabel('');
    setLastResult(undefined);
  };

  const onDownloadUrl = async () => {
    const link = updateUrl.trim();
    if (!link || busy) return;
    clearNotice();
    setDownloading(true);
    setStatusText('Downloading update…');
    setLastResult(undefined);
    try {
      const reply = await downloadUpdatePackFromUrl(link);
      setPackPath(reply.local_path);
      setPackSource('url');
      setSourceLabel(link);
      setStatusText(reply.from_cache ? 'Using cached update' : 'Downloaded update');
      if (mounted.current) {
        noticeTimer.current = setTimeout(() => {
          noticeTimer.current = undefined;
          setStatusText(undefined);
        }, downloadNoticeMs);
      }
    } catch (error) {
      onError(errorText(error));
      setStatusText(undefined);
    } finally {
      setDownloading(false);
    }
  };

  const applyUpdate = async () => {
    if (!sourcePath || !packPath || !packManifest || !pendingChanges || busy) return;
    const total = countChanges(pendingChanges).total;
    if (total === 0) return;
    let confirmed: boolean;
    try {
      confirmed = await askUser(applyConfirmation(sourceName, total), {
        title: 'Apply update?',
        kind: 'warning',
        okLabel: 'Apply',
        cancelLabel: 'Cancel',
      });
    } catch (error) {
      onError(errorText(error));
      return;
    }
    if (!confirmed) return;

    const target = sourcePath;
    const pack = packPath;
    // A download notice still counting down must not clear the import's status later on.
    clearNotice();
    setImporting(true);
    setStatusText('Applying update…');
    setLastProgress(undefined);
    setLastResult(undefined);

    let unlisten: Unlisten | undefined;
    try {
      unlisten = await listenEvent<ImportProgress>('import-progress', (message) => {
        const payload = message.payload;
        setLastProgress(payload);
        if (payload?.phase === 'download') setStatusText(downloadProgressText(payload));
        else if (payload?.phase === 'apply') setStatusText('Applying changes to your modpack…');
      });
    } catch (error) {
      // Without the subscription the import would run unseen, so it is not started.
      onError(errorText(error));
    }

    if (unlisten) {
      try {
        const reply = await importUpdatePack(target, pack, false);
        const result = reply.result;
        // Jars were copied, replaced or put aside (also by an import with per-file errors): the
        // modpack's mod list shown above is out of date.
        const changedFiles =
          (result.copied?.length ?? 0) + (result.overwritten?.length ?? 0) + (result.removed?.length ?? 0);
        if (changedFiles > 0) onInstanceChanged?.(target);
        const errors = result.errors ?? [];
        if (errors.length > 0) onError(errors.join('\n'));
        else setLastResult(result);
        // A flow that is gone shows nothing more of the import, so it asks nothing more.
        if (mounted.current) {
          try {
            const refreshed = await previewImportUpdate(target, pack);
            // The refreshed changes belong to the modpack and pack of the import; a modpack chosen
            // meanwhile above gets its own preview instead.
            const now = current.current;
            if (now.sourcePath === target && now.packPath === pack) {
              setShown((previous) => ({ live: previous.live, changes: refreshed }));
            }
          } catch (error) {
            onError(errorText(error));
          }
        }
      } catch (error) {
        onError(errorText(error));
      }
      try {
        await unlisten();
      } catch {
        // The listener is already out of the page's registry; a refusal in the shell only leaves
        // a handler there that no longer reaches this flow.
      }
    }
    setImporting(false);
    setStatusText(undefined);
    setLastProgress(undefined);
  };

  // The summary is what the user came for and "Apply update" the next step: when the summary
  // arrives (below the picker, often below the view) both are brought into view once, its open
  // change list shortened to scroll on its own where the two would not fit together in a small
  // window, and the summary is held there while later answers change the page above it.
  const actionsRef = useRef<HTMLDivElement>(null);
  const summaryArrived = useCallback((element: HTMLElement | null) => {
    if (!element) return;
    revealOnArrival(element, actionsRef.current, element.querySelector<HTMLElement>('.change-list'));
    holdInView(element);
  }, []);

  const statusShown = statusText !== undefined || readingManifest || checkingChanges;
  const statusMessage =
    statusText ?? (readingManifest ? 'Reading update…' : 'Checking what still needs to change…');
  const statusProgress =
    lastProgress && lastProgress.total > 0 ? { current: lastProgress.current, total: lastProgress.total } : undefined;
  const applyDisabled =
    busy || !sourcePath || !packPath || !packManifest || !pendingChanges || (counts?.total ?? 0) === 0;

  return (
    <div className="workflow-panel">
      <StepList steps={['Confirm your modpack above', 'Select the update you received', 'Review and apply']} />
      <StatusBanners>
        {statusShown ? <LoadingBanner message={statusMessage} progress={statusProgress} /> : null}
        {busy && statusText === undefined && !readingManifest ? (
          <LoadingBanner message={downloading ? 'Downloading update…' : 'Working…'} />
        ) : null}
      </StatusBanners>
      <LinkedInstanceField
        label="Your modpack"
        instance={instance}
        instanceName={sourceName}
        path={sourcePath}
        loading={instanceLoading}
      />
      <UpdateSourcePicker
        packPath={packPath}
        packSource={packSource}
        sourceLabel={sourceLabel}
        updateUrl={updateUrl}
        onUpdateUrlChange={setUpdateUrl}
        onSelectLocal={onSelectLocal}
        onDownloadUrl={() => void onDownloadUrl()}
        onClear={onClear}
        disabled={busy || !sourcePath}
        downloading={downloading}
        unreadable={manifest.failed}
      />
      {packManifest && counts && pendingChanges ? (
        <SummaryCard ref={summaryArrived} title={alreadyApplied ? 'Already applied' : 'What will change'}>
          {alreadyApplied ? (
            <p className="reassurance-text">This update is already applied to your modpack. Nothing else will change.</p>
          ) : (
            <>
              <StatChips counts={counts} />
              <p className="reassurance-text">Your worlds and config files stay the same — only mods are updated.</p>
              <ChangeList changes={pendingChanges} defaultOpen={counts.total <= openChangeListLimit} />
            </>
          )}
        </SummaryCard>
      ) : null}
      <div className="picker-actions" ref={actionsRef}>
        <button type="button" className="btn btn-primary" disabled={applyDisabled} onClick={() => void applyUpdate()}>
          Apply update
        </button>
      </div>
      {lastResult ? (
        <SuccessCard title={upToDate ? 'Already up to date' : 'Update applied'}>
          <p>{upToDate ? 'This update was already applied to your modpack.' : importResultLine(lastResult)}</p>
          <p className="hint-text">Launch your game as usual.</p>
        </SuccessCard>
      ) : null}
    </div>
  );
}
