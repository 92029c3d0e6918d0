import { ErrorText } from '../components/ServiceError';
import { useUi } from './store';

export function Toasts() {
  const toasts = useUi((s) => s.toasts);
  const dismiss = useUi((s) => s.dismissToast);
  return (
    <div className="toasts" aria-live="polite">
      {toasts.map((t) => (
        <div key={t.id} className={`toast ${t.tone}`} data-tone={t.tone} onClick={() => dismiss(t.id)} role="status">
          <span className={`dot ${t.tone}`} />
          <span>
            <ErrorText text={t.text} />
          </span>
        </div>
      ))}
    </div>
  );
}
