// A status line with a spinner, and a progress bar when a percentage can be worked out.

import type { Ref } from 'react';
import { progressPercent } from '../lib/format';

export interface LoadingProgress {
  current: number;
  total: number;
}

export interface LoadingBannerProps {
  message: string;
  progress?: LoadingProgress;
  ref?: Ref<HTMLDivElement>;
}

export function LoadingBanner({ message, progress, ref }: LoadingBannerProps) {
  const percent = progressPercent(progress);
  return (
    <div className="loading-banner" ref={ref} role="status" aria-live="polite" aria-busy="true">
      <span className="loading-spinner" aria-hidden="true" />
      <div className="loading-banner-body">
        {message}
        {percent === undefined ? null : (
          <div className="loading-progress" aria-label={`${percent}% complete`}>
            <div className="loading-progress-bar" style={{ width: `${percent}%` }} />
          </div>
        )}
      </div>
    </div>
  );
}
