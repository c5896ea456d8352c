// A native disclosure element that starts open or closed and then follows the user's toggling.

import { useState, type ReactNode } from 'react';

export interface DetailsDisclosureProps {
  title: ReactNode;
  children?: ReactNode;
  defaultOpen?: boolean;
}

export function DetailsDisclosure({ title, children, defaultOpen = false }: DetailsDisclosureProps) {
  // Only the first value counts: a later change of defaultOpen does not move the disclosure.
  const [open, setOpen] = useState(defaultOpen);
  return (
    <details
      className="details-disclosure"
      open={open}
      onToggle={(event) => setOpen((event.currentTarget as HTMLDetailsElement).open)}
    >
      <summary>{title}</summary>
      <div className="details-disclosure-body">{children}</div>
    </details>
  );
}
