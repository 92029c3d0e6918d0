// Pure pieces of the chat: how a stopped run is noted, how a search step's releases are read,
// and what the welcome asks for before the first message.
import type { ReleaseCard } from './commands';

// The note under a reply cut short by Stop: what was already sent to qBittorrent stays done.
// Worded as the core stores it after the reply, so a reload reads the same.
export function stopNote(grabs: number, grabbed: readonly string[]): string {
  if (grabs <= 0) return 'Stopped.';
  const titles = grabbed.filter((t) => t.trim() !== '');
  return `Stopped — ${grabs} grabbed${titles.length ? `: ${titles.join('; ')}` : ''}`;
}

const STOP_NOTE = /(?:^|\n\n)(Stopped\.|Stopped — \d+ grabbed(?::[^\n]*)?)$/;

// A stored reply in its parts: what the model said, then the note of a stopped run or the
// failure (after "⚠ ") of a failed one.
export function replyParts(content: string): { said: string; note: string | null; failure: string | null } {
  if (content.startsWith('⚠')) return { said: '', note: null, failure: content.replace(/^⚠\s*/, '') };
  const at = content.lastIndexOf('\n\n⚠ ');
  if (at >= 0) return { said: content.slice(0, at), note: null, failure: content.slice(at + 4) };
  const m = STOP_NOTE.exec(content);
  if (m) return { said: content.slice(0, m.index), note: m[1]!, failure: null };
  return { said: content, note: null, failure: null };
}

const str = (v: unknown): string | null => (typeof v === 'string' ? v : null);
const num = (v: unknown): number | null => (typeof v === 'number' && Number.isFinite(v) ? v : null);

// The releases of a search step as cards; anything that is not a release with a title is left
// out, so a malformed answer shows fewer cards, never a broken one.
export function readCards(value: unknown): ReleaseCard[] {
  if (!Array.isArray(value)) return [];
  const out: ReleaseCard[] = [];
  value.forEach((v, i) => {
    if (v == null || typeof v !== 'object' || Array.isArray(v)) return;
    const r = v as Record<string, unknown>;
    const title = str(r.title);
    if (!title) return;
    out.push({
      id: str(r.id) ?? `r${i + 1}`,
      title,
      size: num(r.size),
      seeders: num(r.seeders),
      indexer: str(r.indexer),
      resolution: str(r.resolution),
      source: str(r.source),
      codec: str(r.codec),
      seasonPack: r.seasonPack === true,
      alreadyHave: r.alreadyHave === true,
      magnetUrl: str(r.magnetUrl),
      downloadUrl: str(r.downloadUrl),
      infoHash: str(r.infoHash),
    });
  });
  return out;
}

// The kind a grab files a card's release under (it picks the save path): an episode or season
// name reads as TV; anything else goes to qBittorrent's default folder.
export function cardKind(card: Pick<ReleaseCard, 'title' | 'seasonPack'>): string {
  return card.seasonPack || /\bS\d{1,2}(?:E\d{1,3})?\b/i.test(card.title) ? 'tv' : 'other';
}

export type AgentNeed = 'disabled' | 'no-endpoint' | 'model' | null;

// What the agent needs before a message can be answered: switched on, an endpoint, and a model
// that answered (the last failure did not concern the model).
export function agentNeed(
  config: { agentEnabled: boolean; agentBaseUrl: string } | null,
  lastModelError: string | null,
): AgentNeed {
  if (!config) return null;
  if (!config.agentEnabled) return 'disabled';
  if (config.agentBaseUrl.trim() === '') return 'no-endpoint';
  if (lastModelError != null) return 'model';
  return null;
}
