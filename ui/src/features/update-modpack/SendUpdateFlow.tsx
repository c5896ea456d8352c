// The author's side of modpack sync: record what friends have now (the release baseline kept in
// the pack folder), watch a live preview of what changed since then, and write an update pack
// folder, and if wanted a zip beside it. The preview waits 400 ms for a pause in its inputs and
// drops stale answers; recording and exporting disable their buttons while they run.

import { useCallback, useEffect, useLayoutEffect, useRef, useState } from 'react';
import { ChangeList } from '../../components/ChangeList';
import { DetailsDisclosure } from '../../components/DetailsDisclosure';
import { HoldInPlace } from '../../components/HoldInPlace';
import { LoadingBanner } from '../../components/LoadingBanner';
import { StatusBanners } from '../../components/StatusBar';
import { StatChips } from '../../components/StatChips';
import { StepList } from '../../components/StepList';
import { SuccessCard } from '../../components/SuccessCard';
import { SummaryCard } from '../../components/SummaryCard';
import { errorText } from '../../lib/bridge';
import { holdInView } from '../../lib/hold';
import {
  exportUpdatePack,
  getReleaseBaseline,
  openFolder,
  previewExportUpdate,
  saveReleaseBaseline,
} from '../../lib/commands';
import { askUser } from '../../lib/dialogs';
import { revealOnArrival } from '../../lib/reveal';
import { countChanges, formatTimestamp, truncateMiddle } from '../../lib/format';
import type { ExportPreview, ExportResult, PackReleaseBaseline } from '../../lib/types';
import { useLiveRequest } from '../../lib/useLiveRequest';
import { useSinglePress } from '../../lib/useSinglePress';
import { askFolder } from '../shared/askFolder';

export interface SendUpdateFlowProps {
  sourcePath: string;
  includeDisabled: boolean;
  onError: (text: string) => void;
}

/** The pause after the last change of the preview's inputs before the shell is asked. */
export const exportPreviewDebounceMs = 400;

const plural = (count: number) => (count === 1 ? '' : 's');

export function exportConfirmation(total: number): string {
  return `Create an update with ${total} mod change${plural(total)}? Worlds and settings won't be touched.`;
}

/**
 * The folder "Open folder" shows: with a zip, the parent that holds both the pack folder and the
 * zip; without one (or when no parent can be cut off), the pack folder itself.
 */
export function exportFolderToOpen(result: Pick<ExportResult, 'output_path' | 'zip_path'>): string {
  const output = result.output_path;
  if (!result.zip_path) return output;
  const cut = Math.max(output.lastIndexOf('\\'), output.lastIndexOf('/'));
  if (cut < 0 || cut === output.length - 1) return output;
  const parent = output.slice(0, cut);
  return parent === '' ? output : parent;
}

interface ShownPreview {
  folderChange: number;
  preview: ExportPreview;
}

const optionLabels = {
  serverSafe: 'Leave out client-only mods (renderers, minimaps…)',
  preferDownloadLinks: 'Keep the download small — link mods online when possible',
  createZip: 'Also create a zip file to share',
  advanceReleaseBaseline: 'After export, mark this as the new “friends have this version”',
} as const;

type OptionName = keyof typeof optionLabels;
const optionOrder: OptionName[] = ['serverSafe', 'preferDownloadLinks', 'createZip', 'advanceReleaseBaseline'];

export function SendUpdateFlow({ sourcePath, includeDisabled, onError }: SendUpdateFlowProps) {
  const [baseline, setBaseline] = useState<PackReleaseBaseline | undefined>(undefined);
  // Loading from the very first frame: until the folder's baseline has been read, the card must
  // not offer a button that records a new one over it (and so leaves pending changes unsent).
  const [loadingBaseline, setLoadingBaseline] = useState(sourcePath !== '');
  const [options, setOptions] = useState<Record<OptionName, boolean>>({
    serverSafe: true,
    preferDownloadLinks: true,
    createZip: true,
    advanceReleaseBaseline: true,
  });
  const [saveLocation, setSaveLocation] = useState('');
  const [working, setWorking] = useState(false);
  const [workingText, setWorkingText] = useState<string | undefined>(undefined);
  const [exportResult, setExportResult] = useState<ExportResult | undefined>(undefined);

  // The baseline answers carry no stale flag of their own: an answer is taken only while the
  // folder it was asked for is still the selected one, and only from the latest load.
  const selectedFolder = useRef(sourcePath);
  selectedFolder.current = sourcePath;
  const loadNumber = useRef(0);
  const mounted = useRef(true);
  useEffect(() => {
    mounted.current = true;
    return () => {
      mounted.current = false;
    };
  }, []);

  const loadBaseline = useCallback(
    async (folder: string) => {
      loadNumber.current += 1;
      const number = loadNumber.current;
      if (!folder) {
        setBaseline(undefined);
        setLoadingBaseline(false);
        return;
      }
      const latest = () => number === loadNumber.current && selectedFolder.current === folder;
      setLoadingBaseline(true);
      try {
        const reply = await getReleaseBaseline(folder);
        if (latest()) setBaseline(reply ?? undefined);
      } catch (error) {
        onError(errorText(error));
        if (latest()) setBaseline(undefined);
      } finally {
        if (number === loadNumber.current) setLoadingBaseline(false);
      }
    },
    [onError],
  );

  useEffect(() => {
    setExportResult(undefined);
    setWorkingText(undefined);
    void loadBaseline(sourcePath);
  }, [sourcePath, loadBaseline]);

  // Counts the changes of the selected folder, so a preview asked before the latest change (even
  // for a folder selected again since) is never shown for the folder now selected.
  const [folderChanges, setFolderChanges] = useState({ path: sourcePath, count: 0 });
  let folderChange = folderChanges.count;
  if (folderChanges.path !== sourcePath) {
    folderChange += 1;
    setFolderChanges({ path: sourcePath, count: folderChange });
    // Set while rendering, so no frame shows the card of the folder before as if it were this
    // folder's: the load that the effect below starts ends it.
    setLoadingBaseline(sourcePath !== '');
  }

  // The author changes mods outside the window between recording and exporting, so coming back to
  // the window (focus, or the page shown again) counts as a change of the preview's inputs.
  const [returns, setReturns] = useState(0);
  useEffect(() => {
    const returned = () => setReturns((count) => count + 1);
    const shown = () => {
      if (document.visibilityState === 'visible') returned();
    };
    window.addEventListener('focus', returned);
    document.addEventListener('visibilitychange', shown);
    return () => {
      window.removeEventListener('focus', returned);
      document.removeEventListener('visibilitychange', shown);
    };
  }, []);

  const { serverSafe, preferDownloadLinks } = options;
  const live = useLiveRequest<ShownPreview>(
    sourcePath && baseline
      ? () =>
          previewExportUpdate({
            sourcePath,
            useLastRelease: true,
            baselinePath: null,
            serverSafe,
            includeDisabled,
            preferDownloadLinks,
          }).then((preview) => ({ folderChange, preview }))
      : null,
    // Every baseline received is a new record and arms the preview, even with the same data.
    [sourcePath, baseline, serverSafe, includeDisabled, preferDownloadLinks, returns],
    { delayMs: exportPreviewDebounceMs, onError },
  );
  // A change of folder removes the preview at once; a newer preview for the same folder replaces
  // the shown one only when it arrives.
  const preview = live.result && live.result.folderChange === folderChange ? live.result.preview : undefined;
  const previewing = live.loading;
  const changes = preview?.delta?.changes ?? [];
  const counts = preview ? countChanges(changes) : undefined;
  const optionsRef = useRef<HTMLDivElement>(null);
  const resultRef = useRef<HTMLElement>(null);
  const linkedCount = preview ? preview.modrinth_files + preview.curseforge_files : 0;
  const carriedCount = preview ? preview.bundled_files : 0;

  // A recorded baseline is the answer to the button pressed in its card, and the start of the
  // export below it is the next step: once the page shows it, the card comes into view with the
  // heading of that section, as far as they fit (the card's top first), and stays there.
  const baselineCardRef = useRef<HTMLElement>(null);
  const exportSectionRef = useRef<HTMLElement>(null);
  const [baselineRecorded, setBaselineRecorded] = useState(0);
  useLayoutEffect(() => {
    const card = baselineCardRef.current;
    if (baselineRecorded === 0 || !card) return;
    revealOnArrival(card, exportSectionRef.current?.querySelector<HTMLElement>('h3') ?? null);
    holdInView(card);
  }, [baselineRecorded]);

  const recordBaseline = async () => {
    if (!sourcePath || working) return;
    const folder = sourcePath;
    setWorking(true);
    setWorkingText('Saving…');
    try {
      const reply = await saveReleaseBaseline(folder, includeDisabled);
      if (selectedFolder.current === folder) {
        setBaseline(reply);
        setBaselineRecorded((count) => count + 1);
      }
    } catch (error) {
      onError(errorText(error));
    } finally {
      setWorking(false);
      setWorkingText(undefined);
    }
  };

  const chooseSaveLocation = async (): Promise<string | undefined> => {
    const chosen = await askFolder('Save update to folder', onError);
    if (chosen !== undefined) setSaveLocation(chosen);
    return chosen;
  };

  // Working starts only once the question and the folder are answered: a second press while they
  // are open (a double click) would start a second export into the same folder.
  const createUpdate = useSinglePress(async () => {
    if (!sourcePath || !preview || changes.length === 0 || working) return;
    const folder = sourcePath;
    const pressed = { ...options, includeDisabled };
    let confirmed: boolean;
    try {
      confirmed = await askUser(exportConfirmation(countChanges(changes).total), {
        title: 'Create update for friends?',
        kind: 'info',
        okLabel: 'Create',
        cancelLabel: 'Cancel',
      });
    } catch (error) {
      onError(errorText(error));
      return;
    }
    if (!confirmed) return;
    const output = saveLocation || (await chooseSaveLocation());
    if (!output) return;

    setWorking(true);
    setWorkingText('Creating update…');
    setExportResult(undefined);
    try {
      const result = await exportUpdatePack({
        sourcePath: folder,
        outputPath: output,
        useLastRelease: true,
        baselinePath: null,
        serverSafe: pressed.serverSafe,
        includeDisabled: pressed.includeDisabled,
        advanceReleaseBaseline: pressed.advanceReleaseBaseline,
        createZip: pressed.createZip,
        preferDownloadLinks: pressed.preferDownloadLinks,
      });
      setExportResult(result);
      setWorkingText(undefined);
      // The export may have advanced the baseline; a folder no longer selected (or a flow that is
      // gone) would drop the answer, so it is not asked.
      if (mounted.current && selectedFolder.current === folder) await loadBaseline(folder);
    } catch (error) {
      onError(errorText(error));
      setWorkingText(undefined);
    } finally {
      setWorking(false);
    }
  });

  const openExportFolder = () => {
    if (!exportResult) return;
    // A folder that cannot be opened is not worth a message.
    openFolder(exportFolderToOpen(exportResult)).catch(() => undefined);
  };

  const workingShown = workingText !== undefined || (working && !exportResult);
  const buttonsDisabled = working || !sourcePath;

  let baselineBody;
  if (loadingBaseline) {
    baselineBody = <p className="hint-text">Loading…</p>;
  } else if (baseline) {
    baselineBody = (
      <>
        <p>
          Recorded <strong>{`${baseline.mods?.length ?? 0} mods`}</strong> — friends should match this before you send
          another update.
        </p>
        <p className="hint-text">Saved {formatTimestamp(baseline.saved_at)}</p>
        <button
          type="button"
          className="btn btn-secondary btn-small"
          disabled={buttonsDisabled}
          onClick={() => void recordBaseline()}
        >
          Update “friends have this version”
        </button>
      </>
    );
  } else {
    baselineBody = (
      <>
        <p>Set what friends have now before exporting an update.</p>
        <button
          type="button"
          className="btn btn-primary"
          disabled={buttonsDisabled}
          onClick={() => void recordBaseline()}
        >
          Friends have this version
        </button>
      </>
    );
  }

  return (
    <div className="workflow-panel">
      <StepList steps={['Tell KIV what friends have now', 'Change mods in your pack', 'Create and share the update']} />
      <StatusBanners>
        {workingShown ? <LoadingBanner message={workingText ?? 'Working…'} /> : null}
        {previewing && workingText === undefined && !working ? <LoadingBanner message="Checking what changed…" /> : null}
      </StatusBanners>
      {/* After an export the baseline is read again: its card shows "Loading…" and then the
          record, above the result the user is looking at, which is held where it is. */}
      <HoldInPlace watch={loadingBaseline || baseline} anchor={resultRef}>
        <SummaryCard title="Last shared version" tone={baseline ? 'default' : 'warning'} ref={baselineCardRef}>
          {baselineBody}
        </SummaryCard>
      </HoldInPlace>
      {baseline ? (
        <section className="panel subsection" ref={exportSectionRef}>
          <h3>Create update for friends</h3>
          <p className="reassurance-text">Worlds, configs, and keybinds stay unchanged — only mods are updated.</p>
          {/* The preview arrives 400 ms after the change that armed it, above the options the
              user may be reaching for: they are held where they are in the view. */}
          <HoldInPlace watch={preview} anchor={optionsRef}>
            {preview && counts ? (
              <SummaryCard title="Preview">
                {counts.total === 0 ? (
                  <p>Nothing new to send — your pack matches the last shared version.</p>
                ) : (
                  <>
                    <StatChips counts={counts} />
                    <p className="delivery-line">
                      Friends will download <strong>{linkedCount}</strong>
                      {` mod${plural(linkedCount)} · `}
                      <strong>{carriedCount}</strong> included in the package
                    </p>
                    <DetailsDisclosure title="Delivery details">
                      <ul className="plain-list">
                        <li>{`${preview.bundled_files} mod files in the package`}</li>
                        <li>{`${preview.modrinth_files} mods linked for online download`}</li>
                        <li>{`${preview.curseforge_files} mods linked via CurseForge`}</li>
                      </ul>
                    </DetailsDisclosure>
                  </>
                )}
              </SummaryCard>
            ) : null}
          </HoldInPlace>
          <div className="checkbox-list" ref={optionsRef}>
            {optionOrder.map((name) => (
              <label key={name} className="checkbox-label">
                <input
                  type="checkbox"
                  checked={options[name]}
                  onChange={(event) => {
                    const checked = event.target.checked;
                    setOptions((previous) => ({ ...previous, [name]: checked }));
                  }}
                />
                {optionLabels[name]}
              </label>
            ))}
          </div>
          {/* The change list comes and goes with the preview's answer, between the options and
              the buttons: its room is kept while it is not shown, so neither moves. */}
          <div className="change-list-room">{changes.length > 0 ? <ChangeList changes={changes} /> : null}</div>
          <div className="picker-actions">
            <button
              type="button"
              className="btn btn-secondary"
              disabled={working}
              onClick={() => void chooseSaveLocation()}
            >
              Choose save location
            </button>
            <button
              type="button"
              className="btn btn-primary"
              disabled={working || !preview || changes.length === 0 || previewing}
              onClick={() => void createUpdate()}
            >
              Create update for friends
            </button>
          </div>
          {saveLocation ? <p className="hint-text">Save to: {truncateMiddle(saveLocation, 64)}</p> : null}
        </section>
      ) : null}
      {exportResult ? (
        <SuccessCard
          ref={resultRef}
          title="Update ready"
          actions={
            <button type="button" className="btn btn-primary" onClick={openExportFolder}>
              Open folder
            </button>
          }
        >
          <p>Share this with friends — works with CurseForge and AT Launcher.</p>
          {exportResult.zip_path ? (
            <p className="hint-text">Your zip file is in the same place: {truncateMiddle(exportResult.zip_path, 64)}</p>
          ) : null}
        </SuccessCard>
      ) : null}
    </div>
  );
}
