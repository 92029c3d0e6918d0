// A release's badges: "already in qBittorrent", its kind, what its name says (resolution, source,
// codec, audio, HDR, season pack, PROPER/REPACK) and on how many indexers it was found.
export interface BadgeFacts {
  resolution?: string | null;
  source?: string | null;
  codec?: string | null;
  audio?: string | null;
  hdr?: string | null;
  season?: number | null;
  seasonPack?: boolean;
  proper?: boolean;
  repack?: boolean;
}

export interface BadgedRelease {
  kind?: string;
  parsed: BadgeFacts | null;
  dupeCount: number;
  alsoOn: string[];
}

function kindLabel(kind: string): string {
  return kind === 'tv' ? 'TV' : kind === 'movie' ? 'Movie' : 'Other';
}

export function ReleaseBadges({ r, held, showKind = true }: { r: BadgedRelease; held: boolean; showKind?: boolean }) {
  const p = r.parsed;
  return (
    <div className="badges">
      {held && (
        <span className="badge held" title="qBittorrent already has a torrent with this hash or name">
          already in qBittorrent
        </span>
      )}
      {showKind && r.kind != null && <span className="badge kind">{kindLabel(r.kind)}</span>}
      {p?.resolution && <span className="badge res">{p.resolution}</span>}
      {p?.source && <span className="badge">{p.source}</span>}
      {p?.codec && <span className="badge">{p.codec}</span>}
      {p?.audio && <span className="badge">{p.audio}</span>}
      {p?.hdr && <span className="badge hdr">{p.hdr}</span>}
      {p?.seasonPack && p.season != null && (
        <span className="badge">S{String(p.season).padStart(2, '0')} pack</span>
      )}
      {p?.proper && !p.repack && <span className="badge proper">PROPER</span>}
      {p?.repack && <span className="badge proper">REPACK</span>}
      {r.dupeCount > 1 && (
        <span className="badge" title={r.alsoOn.length ? `Also on: ${r.alsoOn.join(', ')}` : undefined}>
          ×{r.dupeCount} sources
        </span>
      )}
    </div>
  );
}
