import { afterEach } from 'vitest';
import { cleanup } from '@testing-library/react';
import { releaseHold } from '../lib/hold';

afterEach(() => {
  cleanup();
  // A card a test showed is held by the page until the user acts; the next test starts afresh.
  releaseHold();
});
