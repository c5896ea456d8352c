// The "Create server" workflow: turns the selected Fabric instance into a dedicated server folder.
// While the user fills in the folder, name, port, memory and world, a dry run of the plan follows
// the form 500 ms after the last change and drops stale answers; the shell does all the work.

import { useEffect, useId, useRef, useState } from 'react';
import { DetailsDisclosure } from '../../components/DetailsDisclosure';
import { HoldInPlace } from '../../components/HoldInPlace';
import { LoadingBanner } from '../../components/LoadingBanner';
import { StatusBanners } from '../../components/StatusBar';
import { PathPicker } from '../../components/PathPicker';
import { SuccessCard } from '../../components/SuccessCard';
import { SummaryCard } from '../../components/SummaryCard';
import { errorText } from '../../lib/bridge';
import { generateServer, listSaves, openFolder } from '../../lib/commands';
import { loaderLabel, truncateMiddle } from '../../lib/format';
import type { InstanceInfo, SaveInfo, ServerGenResult } from '../../lib/types';
import { useLiveRequest } from '../../lib/useLiveRequest';
import { useSinglePress } from '../../lib/useSinglePress';
import { askFolder } from '../shared/askFolder';

export interface CreateServerPanelProps {
  instancePath: string;
  instance: InstanceInfo | undefined;
  includeDisabled: boolean;
  onError: (text: string) => void;
}

/** The pause after the last change of the form before the dry run is asked for. */
export const serverDryRunDebounceMs = 500;
export const defaultPort = 25565;
export const defaultMemoryGb = 8;
/** Up to this many left-out mods the list is open at first. */
export const openExcludedLimit = 8;
/** At most this many left-out mods are listed by name. */
export const listedExcludedLimit = 50;

type WorldMode = 'new' | 'migrate';

/**
 * The Java major version a Minecraft version needs: 21 from 1.20.5 on, 17 before it and for any
 * text that does not start with a version number.
 */
export function javaMajorFor(minecraftVersion: string | null | undefined): number {
  if (!minecraftVersion) return 17;
  const piece = minecraftVersion.trim().split(/[-+\s]/)[0] ?? '';
  const match = /^(\d+)\.(\d+)(?:\.(\d+))?/.exec(piece);
  if (!match) return 17;
  const major = Number(match[1]);
  const minor = Number(match[2]);
  const patch = match[3] === undefined ? 0 : Number(match[3]);
  if (major >= 2 || (major === 1 && minor > 20) || (major === 1 && minor === 20 && patch >= 5)) return 21;
  return 17;
}

/**
 * Server memory in MiB for a size in GB: the maximum, and a minimum 2 GB lower but at least 2 GB,
 * never above the maximum (a server whose minimum heap is above its maximum does not start).
 */
export function memoryMb(memoryGb: number): { ramMinMb: number; ramMaxMb: number } {
  return { ramMinMb: Math.min(Math.max(2, memoryGb - 2), memoryGb) * 1024, ramMaxMb: memoryGb * 1024 };
}

/**
 * The port a field's text sends: the text read as a number, or the default for an empty field, 0
 * or text that is no number. Anything else is sent as it is; the command refuses what is out of
 * its range, and its text reaches the error banner.
 */
export function portToSend(text: string): number {
  const value = Number(text);
  return value === 0 || Number.isNaN(value) ? defaultPort : value;
}

/** The heap sizes a memory field's text sends, read like the port with the default size. */
export function memoryToSend(text: string): { ramMinMb: number; ramMaxMb: number } {
  const value = Number(text);
  return memoryMb(value === 0 || Number.isNaN(value) ? defaultMemoryGb : value);
}

interface NumberFieldProps {
  id: string;
  label: string;
  min: number;
  max: number;
  value: string;
  disabled: boolean;
  onChange: (text: string) => void;
}

// The field shows what is typed, an empty field included; the defaults apply only to what is sent.
// The bounds steer the field's own stepping buttons.
function NumberField({ id, label, min, max, value, disabled, onChange }: NumberFieldProps) {
  return (
    <>
      <label className="field-label" htmlFor={id}>
        {label}
      </label>
      <input
        id={id}
        className="text-input"
        type="number"
        min={min}
        max={max}
        value={value}
        disabled={disabled}
        // A number input answers an empty value for text it cannot read (a lone "-" or "1e").
        onChange={(event) => onChange(event.target.value)}
      />
    </>
  );
}

export function CreateServerPanel({ instancePath, instance, includeDisabled, onError }: CreateServerPanelProps) {
  const [saves, setSaves] = useState<SaveInfo[]>([]);
  const [serverFolder, setServerFolder] = useState('');
  const [portText, setPortText] = useState(String(defaultPort));
  const [memoryText, setMemoryText] = useState(String(defaultMemoryGb));
  const [serverName, setServerName] = useState(instance ? instance.name : 'My Server');
  const [worldMode, setWorldMode] = useState<WorldMode>('new');
  const [chosenSave, setChosenSave] = useState('');
  const [serverResult, setServerResult] = useState<ServerGenResult | undefined>(undefined);
  const [creating, setCreating] = useState(false);
  const worldCaptionId = useId();

  const instanceName = instance?.name;
  useEffect(() => {
    if (instanceName) setServerName(instanceName);
  }, [instanceName]);

  useEffect(() => {
    // The list of the folder selected before must neither stay nor arrive late for this one: its
    // saves would be sent as the world of a different instance.
    setSaves([]);
    if (!instancePath) return undefined;
    let current = true;
    listSaves(instancePath).then(
      (list) => {
        if (!current) return;
        const found = Array.isArray(list) ? list : [];
        setSaves(found);
        if (found.length > 0) setChosenSave(found[0]!.folder_name);
      },
      () => {
        // A folder whose saves cannot be listed simply offers no world to copy.
        if (current) setSaves([]);
      },
    );
    return () => {
      current = false;
    };
  }, [instancePath]);

  // With no saves listed nothing names a world, so none is sent, as the screen shows.
  const worldSave = worldMode === 'migrate' && saves.length > 0 ? chosenSave : null;
  const port = portToSend(portText);
  const { ramMinMb, ramMaxMb } = memoryToSend(memoryText);

  const dryRun = useLiveRequest(
    instancePath && instance
      ? () =>
          generateServer({
            path: instancePath,
            output: serverFolder === '' ? null : serverFolder,
            port,
            ramMinMb,
            ramMaxMb,
            motd: serverName,
            worldSave,
            replaceWorld: false,
            dryRun: true,
            includeDisabled,
          })
      : null,
    // A new scan result is a new record and arms the dry run, also for the same folder.
    [
      instancePath,
      instance,
      serverFolder,
      port,
      ramMinMb,
      ramMaxMb,
      serverName,
      worldMode,
      chosenSave,
      worldSave,
      includeDisabled,
    ],
    { delayMs: serverDryRunDebounceMs, onError },
  );
  const plan = dryRun.result;
  const formRef = useRef<HTMLDivElement>(null);
  const previewingServer = dryRun.loading;

  const fabric = instance !== undefined && instance.loader?.loader_type === 'fabric';
  const excluded = plan?.manifest?.mods_excluded ?? [];
  const included = plan?.manifest?.mods_included ?? 0;
  const javaMajor = plan ? plan.required_java_major : javaMajorFor(instance?.minecraft_version);

  const chooseFolder = async (): Promise<string | undefined> => {
    const chosen = await askFolder('Save server to folder', onError);
    if (chosen !== undefined) setServerFolder(chosen);
    return chosen;
  };

  // Creating starts only once the folder is chosen: a second press while its dialog is open (a
  // double click) would start a second generation into the same folder.
  const createServer = useSinglePress(async () => {
    if (!instancePath || creating) return;
    const pressed = {
      path: instancePath,
      port,
      ramMinMb,
      ramMaxMb,
      motd: serverName,
      worldSave,
      // Only a copied world replaces the one a server folder already has.
      replaceWorld: worldSave !== null,
      includeDisabled,
    };
    const output = serverFolder || (await chooseFolder());
    if (!output) return;
    setCreating(true);
    setServerResult(undefined);
    try {
      setServerResult(await generateServer({ ...pressed, output, dryRun: false }));
    } catch (error) {
      onError(errorText(error));
    } finally {
      setCreating(false);
    }
  });

  const openServerFolder = () => {
    if (!serverResult) return;
    // A folder that cannot be opened is not worth a message.
    openFolder(serverResult.output_path).catch(() => undefined);
  };

  let body;
  if (!instance) {
    body = <p className="hint-text">Select a modpack above to preview and create a server.</p>;
  } else if (!fabric) {
    body = (
      <p className="warning-callout">
        Server creation for {loaderLabel(instance.loader?.loader_type ?? 'unknown')} isn't supported yet. Your pack needs
        to be Fabric for now.
      </p>
    );
  } else {
    body = (
      <>
        {/* The plan comes, goes and changes 500 ms after an edit, above the field being typed
            in: the form is held where it is in the view. */}
        <HoldInPlace watch={plan} anchor={formRef}>
          {plan ? (
            <SummaryCard title="Server preview">
              <p>
                <strong>{included}</strong> mods on server · <strong>{excluded.length}</strong> client-only mods left out
              </p>
              {excluded.length > 0 ? (
                <DetailsDisclosure title={`Left out (${excluded.length})`} defaultOpen={excluded.length <= openExcludedLimit}>
                  <ul className="plain-list mod-exclude-list">
                    {excluded.slice(0, listedExcludedLimit).map((mod, index) => (
                      <li key={`${mod.mod_id}-${index}`}>
                        <strong>{mod.display_name || mod.mod_id}</strong>
                        <span className="hint-text"> — client only</span>
                      </li>
                    ))}
                    {excluded.length > listedExcludedLimit ? (
                      <li className="hint-text">{`…and ${excluded.length - listedExcludedLimit} more`}</li>
                    ) : null}
                  </ul>
                </DetailsDisclosure>
              ) : null}
            </SummaryCard>
          ) : null}
        </HoldInPlace>
        <div className="form-grid" ref={formRef}>
          <PathPicker
            value={serverFolder}
            onChange={setServerFolder}
            label="Save server to"
            hint="Leave empty to pick when you create the server."
            disabled={creating}
          />
          <label className="field-label" htmlFor="server-motd">
            Server name
          </label>
          <input
            id="server-motd"
            className="text-input"
            type="text"
            value={serverName}
            disabled={creating}
            onChange={(event) => setServerName(event.target.value)}
          />
          <NumberField
            id="server-port"
            label="Port"
            min={1}
            max={65535}
            value={portText}
            disabled={creating}
            onChange={setPortText}
          />
          <NumberField
            id="server-ram"
            label="Memory (GB)"
            min={4}
            max={32}
            value={memoryText}
            disabled={creating}
            onChange={setMemoryText}
          />
          <p className="field-label" id={worldCaptionId}>
            World
          </p>
          <div className="radio-group" role="radiogroup" aria-labelledby={worldCaptionId}>
            <label className="checkbox-label">
              <input
                type="radio"
                name="world-mode"
                value="new"
                checked={worldMode === 'new'}
                disabled={creating}
                onChange={() => setWorldMode('new')}
              />
              Start fresh
            </label>
            <label className="checkbox-label">
              <input
                type="radio"
                name="world-mode"
                value="migrate"
                checked={worldMode === 'migrate'}
                disabled={creating || saves.length === 0}
                onChange={() => setWorldMode('migrate')}
              />
              Copy my singleplayer world
            </label>
          </div>
          {worldMode === 'migrate' && saves.length > 0 ? (
            <>
              <label className="field-label" htmlFor="server-save">
                Which world?
              </label>
              <select
                id="server-save"
                className="instance-select"
                value={chosenSave}
                disabled={creating}
                onChange={(event) => setChosenSave(event.target.value)}
              >
                {saves.map((save) => (
                  <option key={save.folder_name} value={save.folder_name}>
                    {save.level_name || save.folder_name}
                  </option>
                ))}
              </select>
            </>
          ) : null}
        </div>
        <p className="hint-text">You'll need Java {javaMajor} installed to run the server.</p>
        <div className="picker-actions">
          <button type="button" className="btn btn-secondary" disabled={creating} onClick={() => void chooseFolder()}>
            Choose folder
          </button>
          <button
            type="button"
            className="btn btn-primary"
            disabled={creating || previewingServer}
            onClick={() => void createServer()}
          >
            Create server
          </button>
        </div>
      </>
    );
  }

  return (
    <section className="panel">
      <h2>Create server</h2>
      <p className="panel-subtitle">
        Create a dedicated server from your modpack — mods that only work on your PC (shaders, minimaps, etc.) are left
        out automatically.
      </p>
      <StatusBanners>
        {previewingServer ? <LoadingBanner message="Previewing server…" /> : null}
        {creating ? <LoadingBanner message="Creating server…" /> : null}
      </StatusBanners>
      {body}
      {serverResult ? (
        <SuccessCard
          title="Server ready"
          actions={
            <button type="button" className="btn btn-primary" onClick={openServerFolder}>
              Open folder
            </button>
          }
        >
          <ol className="checklist">
            <li>Open the server folder</li>
            <li>Open eula.txt and set eula=true</li>
            <li>{`Run start.bat (needs Java ${serverResult.required_java_major})`}</li>
          </ol>
          <p className="hint-text">{truncateMiddle(serverResult.output_path, 64)}</p>
          {/* What the generator tells of the world and the mods (a world kept beside the new one,
              mods the world was played with that the server lacks), in its own words. */}
          {serverResult.warnings.length > 0 ? (
            <ul className="warning-callout server-warnings">
              {serverResult.warnings.map((warning, index) => (
                <li key={index}>{warning}</li>
              ))}
            </ul>
          ) : null}
        </SuccessCard>
      ) : null}
    </section>
  );
}
