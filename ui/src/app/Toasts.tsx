import { ErrorText } from '../components/ServiceError';
import { useUi } from './store';

export function Toasts() {
  const toasts = useUi((s) => s.toasts);
  const dismiss = useUi((s) => s.dismissToast);
  return (
    // One polite live region: a screen reader reads each new message once, after what it is saying.
    <div className="toasts" role="status" aria-live="polite">
      {toasts.map((t) => (
        <div key={t.id} className={`toast ${t.tone}`} data-tone={t.tone} onClick={() => dismiss(t.id)}>
          <span className={`dot ${t.tone}`} aria-hidden="true" />
          <span>
            <ErrorText text={t.text} />
          </span>
        </div>
      ))}
    </div>
  );
}
