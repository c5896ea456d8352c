// The settings panel that the header's "Settings" button shows and hides. Its content (the
// CurseForge key and the manual update check) is not part of this page yet, so it renders nothing.

export interface SettingsPanelProps {
  appVersion: string;
  onClose: () => void;
}

export function SettingsPanel(_props: SettingsPanelProps) {
  return null;
}
