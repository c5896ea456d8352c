// The modal dialog through which the user checks for a newer version of the application and
// installs it. The screen shows one at every start and the settings panel one per "Check for
// updates". The dialog only asks the shell: the shell compares versions, downloads and verifies the
// installer, starts the updater and ends the application.

import { useCallback, useEffect, useRef, useState, type ReactNode } from 'react';
import { errorText } from '../../lib/bridge';
import { checkAppUpdate, installAppUpdate } from '../../lib/commands';
import type { AppUpdateCheckResult } from '../../lib/types';

export interface AppUpdateDialogProps {
  autoStart?: boolean;
  open?: boolean;
  onClose?: () => void;
}

export type AppUpdateDialogState = 'checking' | 'up_to_date' | 'available' | 'downloading' | 'error' | 'closed';

/** How long the "latest version" message stays before the dialog closes by itself. */
export const upToDateCloseMs = 1200;

// The controls inside the dialog that Tab can reach, in document order.
function focusableIn(box: HTMLElement): HTMLElement[] {
  return Array.from(box.querySelectorAll<HTMLElement>('button, a[href], input, select, textarea')).filter(
    (element) => !(element as HTMLButtonElement).disabled,
  );
}

export function AppUpdateDialog({ autoStart = true, open = true, onClose }: AppUpdateDialogProps) {
  const [state, setState] = useState<AppUpdateDialogState>(autoStart && open ? 'checking' : 'closed');
  const [checkResult, setCheckResult] = useState<AppUpdateCheckResult | undefined>(undefined);
  const [failure, setFailure] = useState<string | undefined>(undefined);
  // The request number counts checks and closings: only the latest check's answer is accepted,
  // and none once the dialog has closed. The shell does not cancel a dropped check.
  const requestNumber = useRef(0);
  const dismissed = useRef(false);
  const onCloseRef = useRef(onClose);
  onCloseRef.current = onClose;

  const close = useCallback(() => {
    dismissed.current = true;
    requestNumber.current += 1;
    setState('closed');
    onCloseRef.current?.();
  }, []);

  const check = useCallback(() => {
    requestNumber.current += 1;
    const number = requestNumber.current;
    dismissed.current = false;
    setState('checking');
    setFailure(undefined);
    setCheckResult(undefined);
    const accepted = () => !dismissed.current && requestNumber.current === number;
    checkAppUpdate().then(
      (reply) => {
        if (!accepted()) return;
        setCheckResult(reply);
        setState(reply?.status === 'update_available' ? 'available' : 'up_to_date');
      },
      (error: unknown) => {
        if (!accepted()) return;
        setFailure(errorText(error));
        setState('error');
      },
    );
  }, []);

  useEffect(() => {
    if (!open) {
      // An answer to a check made while the dialog was open belongs to that showing only.
      requestNumber.current += 1;
      setState('closed');
      return;
    }
    if (autoStart) check();
  }, [open, autoStart, check]);

  useEffect(() => {
    if (state !== 'up_to_date') return undefined;
    const timer = setTimeout(close, upToDateCloseMs);
    return () => clearTimeout(timer);
  }, [state, close]);

  const install = () => {
    if (!checkResult) return;
    setState('downloading');
    setFailure(undefined);
    // On success the shell ends the application before its answer matters, so the dialog stays
    // in "downloading" until the window closes.
    installAppUpdate(checkResult.feed).then(
      () => undefined,
      (error: unknown) => {
        setFailure(errorText(error));
        setState('error');
      },
    );
  };

  const shown = open && state !== 'closed';
  const boxRef = useRef<HTMLDivElement>(null);

  // The dialog is modal: while it is shown, Tab and Shift+Tab go round its own buttons (or stay
  // on the box when it has none), and focus that lands behind it is brought back. Focus returns
  // to where it was when the dialog closes.
  useEffect(() => {
    if (!shown) return undefined;
    const before = document.activeElement instanceof HTMLElement ? document.activeElement : null;
    const onKeyDown = (event: KeyboardEvent) => {
      const box = boxRef.current;
      if (event.key !== 'Tab' || !box) return;
      event.preventDefault();
      const items = focusableIn(box);
      if (items.length === 0) {
        box.focus();
        return;
      }
      const at = items.indexOf(document.activeElement as HTMLElement);
      let next: number;
      if (event.shiftKey) next = at <= 0 ? items.length - 1 : at - 1;
      else next = at < 0 || at === items.length - 1 ? 0 : at + 1;
      items[next]!.focus();
    };
    const onFocusIn = (event: FocusEvent) => {
      const box = boxRef.current;
      if (box && !box.contains(event.target as Node)) (focusableIn(box)[0] ?? box).focus();
    };
    document.addEventListener('keydown', onKeyDown, true);
    document.addEventListener('focusin', onFocusIn);
    return () => {
      document.removeEventListener('keydown', onKeyDown, true);
      document.removeEventListener('focusin', onFocusIn);
      if (before?.isConnected) before.focus();
    };
  }, [shown]);

  // When the dialog opens, and when a new state replaces the button that had focus, focus moves to
  // the first button (or to the box).
  useEffect(() => {
    const box = boxRef.current;
    if (!shown || !box || box.contains(document.activeElement)) return;
    (focusableIn(box)[0] ?? box).focus();
  }, [shown, state]);

  if (!shown) return null;

  let content: ReactNode;
  let buttons: ReactNode = null;
  switch (state) {
    case 'checking':
      content = <p className="panel-subtitle">Checking for updates…</p>;
      buttons = (
        <>
          <button type="button" className="btn btn-secondary" onClick={close}>
            Skip
          </button>
          <button type="button" className="btn btn-secondary" onClick={close}>
            Cancel
          </button>
        </>
      );
      break;
    case 'up_to_date':
      content = (
        <p className="hint-text success-text">
          {`You're on the latest version${checkResult ? ` (v${checkResult.current_version})` : ''}.`}
        </p>
      );
      break;
    case 'available':
      content = (
        <>
          <p className="panel-subtitle">
            {`Version ${checkResult?.latest_version ?? ''} is available (you have ${checkResult?.current_version ?? ''}).`}
          </p>
          <p className="hint-text">
            If you Install, KIV will close, install the update by itself, then{' '}
            <strong>open again automatically</strong>. Wait for that restart — opening KIV yourself while it is
            updating can interrupt the install.
          </p>
        </>
      );
      buttons = (
        <>
          <button type="button" className="btn btn-primary" onClick={install}>
            Install and restart
          </button>
          <button type="button" className="btn btn-secondary" onClick={close}>
            Not now
          </button>
        </>
      );
      break;
    case 'downloading':
      content = (
        <>
          <p className="hint-text">Downloading and installing the update. KIV will close next, then reopen on its own.</p>
          <p className="hint-text error-text">
            Do not start KIV again until it reopens by itself — launching it manually during the update can leave you on
            the old version.
          </p>
        </>
      );
      break;
    case 'error':
      content = <p className="hint-text error-text">{failure}</p>;
      buttons = (
        <button type="button" className="btn btn-secondary" onClick={close}>
          Continue
        </button>
      );
      break;
  }

  // A click on the backdrop and every key leave the dialog alone: only its buttons and the
  // automatic close end it.
  return (
    <div className="modal-backdrop" role="presentation">
      <div
        className="modal-dialog update-check-dialog"
        role="dialog"
        aria-modal="true"
        aria-labelledby="update-check-title"
        tabIndex={-1}
        ref={boxRef}
      >
        <h2 id="update-check-title">App update</h2>
        {content}
        {buttons === null ? null : <div className="picker-actions">{buttons}</div>}
      </div>
    </div>
  );
}
