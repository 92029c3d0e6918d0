// A question asked in place: Esc or a click outside cancels; the actions are the caller's.
import type { ReactNode } from 'react';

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
  return (
    <div className="ask-backdrop" onClick={onCancel}>
      <div
        className="ask"
        role="alertdialog"
        aria-modal="true"
        aria-labelledby={titleId}
        onClick={(e) => e.stopPropagation()}
        onKeyDown={(e) => {
          if (e.key === 'Escape') onCancel();
        }}
      >
        <h3 id={titleId}>{title}</h3>
        {children}
      </div>
    </div>
  );
}
