import { useUi } from '../app/store';

// What each scope of the Downloads view lists, in one line.
export function scopeNote(scope: 'veltrin' | 'all', category: string | null): string {
  if (scope === 'all') return 'Every torrent in qBittorrent, whoever added it.';
  if (category == null) return "Torrents in Veltrin's qBittorrent category.";
  if (category === '')
    return 'Veltrin gives its torrents no category (Settings → Grabbing), so this lists every torrent.';
  return `Torrents in the “${category}” category — the ones Veltrin sent (set in Settings → Grabbing).`;
}

export function ScopeNote({ scope }: { scope: 'veltrin' | 'all' }) {
  const category = useUi((s) => s.config?.qbitCategory ?? null);
  return <div className="scope-note">{scopeNote(scope, category)}</div>;
}
