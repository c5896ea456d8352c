// The application update dialog shown at every start and from the settings panel. Its check and
// install flow is not part of this page yet, so it renders nothing and never covers the screen.

export interface AppUpdateDialogProps {
  autoStart?: boolean;
  open?: boolean;
  onClose?: () => void;
}

export function AppUpdateDialog(_props: AppUpdateDialogProps) {
  return null;
}
