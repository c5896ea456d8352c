// The panel of the "Update modpack" tab (receiving and sending update packs). Its flows are not
// part of this page yet, so it renders nothing.

import type { InstanceInfo } from '../../lib/types';

export interface UpdateModpackPanelProps {
  sourcePath: string;
  sourceName: string;
  instance: InstanceInfo | undefined;
  instanceLoading: boolean;
  includeDisabled: boolean;
  onError: (text: string) => void;
}

export function UpdateModpackPanel(_props: UpdateModpackPanelProps) {
  return null;
}
