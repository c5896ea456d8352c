// Keeps a control where the user sees it when content above it is replaced by the arrival of an
// answer rather than by the user: the content is scrolled by as much as the control was moved.

import { Component, type ReactNode, type RefObject } from 'react';
import { holding } from '../lib/hold';
import { scrollViewBy, viewBoxOf } from '../lib/view';

export interface HoldInPlaceProps {
  /** The answer shown above the anchor; a new value (arrived, replaced or gone) is what is held against. */
  watch: unknown;
  /** The control to hold in place. */
  anchor: RefObject<HTMLElement | null>;
  children?: ReactNode;
}

// A class, since only a class is told of a commit before the page changes (its snapshot) as well
// as after it.
export class HoldInPlace extends Component<HoldInPlaceProps> {
  getSnapshotBeforeUpdate(previous: HoldInPlaceProps): number | null {
    if (Object.is(previous.watch, this.props.watch)) return null;
    const element = this.props.anchor.current;
    // A result the page has just shown is held already, and it is what the user looks at.
    if (!element || holding()) return null;
    // Only a control in view, wholly or in part, is held: one out of view is not where the user
    // is looking.
    const box = element.getBoundingClientRect();
    const view = viewBoxOf(element);
    return box.bottom > view.top && box.top < view.bottom ? box.top : null;
  }

  componentDidUpdate(_previous: HoldInPlaceProps, _state: unknown, topBefore: number | null): void {
    const element = this.props.anchor.current;
    if (topBefore === null || !element) return;
    const moved = element.getBoundingClientRect().top - topBefore;
    if (moved !== 0) scrollViewBy(element, moved);
  }

  render(): ReactNode {
    return this.props.children;
  }
}
