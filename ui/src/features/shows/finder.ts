// The follow dialog's TVmaze search: a request only after the text has been quiet for a while,
// and only the answer to the latest request counts.
import type { ShowSearchResult } from './commands';

export const QUIET_MS = 350;

export interface FinderState {
  text: string;
  // The hits of the latest answer; null before the first answer for this text.
  hits: ShowSearchResult[] | null;
  // A request for the latest text is in flight.
  busy: boolean;
}

export interface ShowFinder {
  setText(text: string): void;
  dispose(): void;
}

export function createShowFinder(
  search: (query: string) => Promise<ShowSearchResult[]>,
  onChange: (state: FinderState) => void,
  quietMs = QUIET_MS,
): ShowFinder {
  let state: FinderState = { text: '', hits: null, busy: false };
  let timer: ReturnType<typeof setTimeout> | null = null;
  let latest = 0;
  let disposed = false;

  const update = (next: Partial<FinderState>) => {
    state = { ...state, ...next };
    if (!disposed) onChange(state);
  };

  const send = async (query: string) => {
    const mine = ++latest;
    update({ busy: true });
    let hits: ShowSearchResult[];
    try {
      hits = await search(query);
    } catch {
      hits = [];
    }
    if (mine === latest) update({ hits, busy: false });
  };

  return {
    setText(text) {
      if (timer != null) clearTimeout(timer);
      timer = null;
      const query = text.trim();
      if (!query) {
        latest++;
        update({ text, hits: null, busy: false });
        return;
      }
      update({ text });
      timer = setTimeout(() => {
        timer = null;
        void send(query);
      }, quietMs);
    },
    dispose() {
      disposed = true;
      latest++;
      if (timer != null) clearTimeout(timer);
      timer = null;
    },
  };
}
