import type { ReactNode, MouseEvent } from 'react';
import { errorMessage } from '../app/bridge';
import { isHttpUrl, openExternal } from '../app/commands';
import { store } from '../app/store';

// A link that opens outside this page (the system's browser), never inside it.
export function ExtLink({ href, title, className, children }: { href: string; title?: string; className?: string; children: ReactNode }) {
  if (!isHttpUrl(href)) return <span className={className}>{children}</span>;
  const open = (e: MouseEvent) => {
    e.preventDefault();
    openExternal(href).catch((err: unknown) => store.getState().toast(errorMessage(err), 'bad'));
  };
  return (
    <a href={href} title={title} className={className ?? 'ext'} target="_blank" rel="noopener noreferrer" onClick={open}>
      {children}
    </a>
  );
}
