// A question asked in place: Esc or a click outside cancels; the actions are the caller's. The
// focus stays inside until it is answered and then goes back to the control that asked.
import { useRef, type ReactNode } from 'react';
import { useFocusTrap } from './useFocusTrap';

export function AskDialog({
  titleId,
  title,
  onCancel,
  children,
}: {
  titleId: string;
  title: ReactNode;
  onCancel: () => void;
  children: ReactNode;
}) {
  const ref = useRef<HTMLDivElement>(null);
  useFocusTrap(ref, true, onCancel);
  return (
    <div className="ask-backdrop" onClick={onCancel}>
      <div
        ref={ref}
        className="ask"
        role="alertdialog"
        aria-modal="true"
        aria-labelledby={titleId}
        onClick={(e) => e.stopPropagation()}
      >
        <h3 id={titleId}>{title}</h3>
        {children}
      </div>
    </div>
  );
}
