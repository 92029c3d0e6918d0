// What the Shows screen computes from the core's records: card lines, seasons, preview lines.
import { plural } from '../../format';
import type { EpisodePick, EpisodeRow, EpisodeState, SettableState, ShowSummary } from './commands';

export const STATE_LABELS: Record<EpisodeState, string> = {
  downloaded: 'Downloaded',
  grabbed: 'Grabbing',
  wanted: 'Wanted',
  upcoming: 'Not aired yet',
  ignored: 'Ignored',
};

export const pad2 = (n: number) => String(n).padStart(2, '0');

export const episodeCode = (season: number, number: number) => `S${pad2(season)}E${pad2(number)}`;

const DAY_MS = 86_400_000;

// The card's hint about the next episode, or null when there is none ahead.
export function nextAirText(nextAirstamp: string | null, now = Date.now()): string | null {
  if (!nextAirstamp) return null;
  const t = Date.parse(nextAirstamp);
  if (Number.isNaN(t) || t <= now) return null;
  const days = (t - now) / DAY_MS;
  if (days < 1) return 'new today';
  if (days < 2) return 'new tomorrow';
  return `next in ${Math.round(days)}d`;
}

export function cardLine(show: ShowSummary, now = Date.now()): string {
  const next = nextAirText(show.nextAirstamp, now);
  return `${show.downloaded}/${show.total} eps${next ? ` · ${next}` : ''}`;
}

// Downloaded share of the episodes that count, 0 to 1.
export function progress(show: Pick<ShowSummary, 'downloaded' | 'total'>): number {
  if (show.total <= 0) return 0;
  return Math.min(1, Math.max(0, show.downloaded / show.total));
}

const year = (date: string | null) => (date ? date.slice(0, 4) : '');

export function yearsText(show: Pick<ShowSummary, 'premiered' | 'ended' | 'status'>): string {
  const from = year(show.premiered);
  if (!from) return '';
  if (show.ended) return `${from}–${year(show.ended)}`;
  if (show.status === 'Running') return `${from}–`;
  return from;
}

export function imdbUrl(imdbId: string): string {
  return `https://www.imdb.com/title/${encodeURIComponent(imdbId)}/`;
}

export interface Season {
  season: number;
  episodes: EpisodeRow[];
  downloaded: number;
  // Episodes that have aired, or at least are no longer "upcoming".
  aired: number;
}

// Episodes grouped by season, the latest season first; episodes keep their order.
export function groupSeasons(episodes: EpisodeRow[]): Season[] {
  const by = new Map<number, Season>();
  for (const ep of episodes) {
    let s = by.get(ep.season);
    if (!s) {
      s = { season: ep.season, episodes: [], downloaded: 0, aired: 0 };
      by.set(ep.season, s);
    }
    s.episodes.push(ep);
    if (ep.state === 'downloaded') s.downloaded++;
    if (ep.state !== 'upcoming') s.aired++;
  }
  return [...by.values()].sort((a, b) => b.season - a.season);
}

export function seasonLine(s: Season): string {
  return `${s.downloaded}/${s.aired} downloaded · ${s.episodes.length} eps`;
}

// The episodes "Want all" / "Ignore all" change: aired ones not already in that state.
export function seasonTargets(episodes: EpisodeRow[], state: SettableState): EpisodeRow[] {
  return episodes.filter((ep) => ep.state !== 'upcoming' && ep.state !== state);
}

export function episodeTip(ep: Pick<EpisodeRow, 'state' | 'grabbedTitle'>): string {
  const label = STATE_LABELS[ep.state] ?? ep.state;
  return ep.grabbedTitle ? `${label} — ${ep.grabbedTitle}` : label;
}

export function previewHeading(picks: EpisodePick[]): string {
  if (picks.length === 0) return 'Next cycle would grab nothing';
  return `Next cycle would grab ${plural(picks.length, 'release', 'releases')}`;
}

export function pickLabel(p: EpisodePick): string {
  if (p.isPack) return `S${pad2(p.season)} pack (${p.episodes.length} eps)`;
  return episodeCode(p.season, p.episodes[0] ?? 0);
}

export const seedersText = (seeders: number | null) =>
  seeders == null ? '? seeders' : plural(seeders, 'seeder', 'seeders');

// Whether a TVmaze hit is already followed, by its own mark or by the list of shows.
export function isFollowed(hit: { id: number; followed: boolean }, shows: Pick<ShowSummary, 'tvmazeId'>[]): boolean {
  return hit.followed || shows.some((s) => s.tvmazeId === hit.id);
}
