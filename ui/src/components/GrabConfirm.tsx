import { useUi } from '../app/store';
import { AskDialog } from './AskDialog';

// The question a grab asks when qBittorrent already has the release.
export function GrabConfirm() {
  const pending = useUi((s) => s.pendingGrab);
  const confirm = useUi((s) => s.confirmGrab);
  const cancel = useUi((s) => s.cancelGrab);
  if (!pending) return null;
  return (
    <AskDialog titleId="grab-ask-title" title="Already in qBittorrent" onCancel={cancel}>
      <p className="selectable">
        qBittorrent already has <b>{pending.title}</b>. Send it again?
      </p>
      <div className="ask-actions">
        <button className="btn" onClick={cancel}>
          Cancel
        </button>
        <button className="btn primary" data-autofocus onClick={() => void confirm()}>
          Send again
        </button>
      </div>
    </AskDialog>
  );
}
