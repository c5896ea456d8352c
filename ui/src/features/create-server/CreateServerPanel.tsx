// The panel of the "Create server" tab. Server generation is not part of this page yet, so it
// renders nothing.

import type { InstanceInfo } from '../../lib/types';

export interface CreateServerPanelProps {
  instancePath: string;
  instance: InstanceInfo | undefined;
  includeDisabled: boolean;
  onError: (text: string) => void;
}

export function CreateServerPanel(_props: CreateServerPanelProps) {
  return null;
}
