import { errorMessage } from './bridge';
import { isHttpUrl, openExternal } from './commands';
import { store } from './store';

// Any link that would open a new window (target="_blank") opens in the system's
// browser instead of the web view.
export function installLinkGuard(): void {
  document.addEventListener('click', (e) => {
    if (e.defaultPrevented) return;
    const a = (e.target as Element | null)?.closest?.('a[target="_blank"]') as HTMLAnchorElement | null;
    if (!a) return;
    e.preventDefault();
    if (!isHttpUrl(a.href)) return;
    openExternal(a.href).catch((err: unknown) => store.getState().toast(errorMessage(err), 'bad'));
  });
}
