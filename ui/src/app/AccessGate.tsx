import { useSyncExternalStore } from 'react';
import { KeyRound } from 'lucide-react';
import { currentAccess, onAccessChange, type Access } from './bridge';

export function useAccess(): Access {
  return useSyncExternalStore(onAccessChange, currentAccess, currentAccess);
}

// What a page that cannot reach the core shows instead of the app: where the working address is.
export function AccessGate({ access }: { access: Exclude<Access, 'ok'> }) {
  return (
    <div className="access-gate" role="alert" data-access={access}>
      <KeyRound size={28} />
      <h1>{access === 'rejected' ? 'This address no longer works' : 'This address has no access token'}</h1>
      {access === 'rejected' ? (
        <p>
          Veltrin's server was given a new access token since this tab was opened. To go on,{' '}
          open the address that <code>veltrin serve</code> printed.
        </p>
      ) : (
        <p>
          To use Veltrin in a browser, open the address that <code>veltrin serve</code> printed: it ends in{' '}
          <code>#token=…</code>, and a bookmark of it keeps working after restarts.
        </p>
      )}
      <p className="access-hint">
        <code>veltrin serve --new-token</code> makes a new token; addresses with the old one stop working.
      </p>
    </div>
  );
}
