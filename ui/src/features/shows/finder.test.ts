import { afterEach, beforeEach, describe, expect, it, vi } from 'vitest';
import { deferred } from '../../testing/fakeCore';
import type { ShowSearchResult } from './commands';
import { createShowFinder, QUIET_MS, type FinderState } from './finder';

const hit = (name: string, id = name.length): ShowSearchResult => ({
  id,
  name,
  status: 'Running',
  premiered: null,
  ended: null,
  network: null,
  poster: null,
  genres: [],
  summary: null,
  followed: false,
});

// A finder over a search whose answers the test settles by hand, one per request.
function setup() {
  const requests: { query: string; answer: ReturnType<typeof deferred<ShowSearchResult[]>> }[] = [];
  const states: FinderState[] = [];
  const finder = createShowFinder(
    (query) => {
      const answer = deferred<ShowSearchResult[]>();
      requests.push({ query, answer });
      return answer.promise;
    },
    (s) => states.push(s),
  );
  const last = () => states.at(-1)!;
  return { finder, requests, last };
}

const flush = () => vi.advanceTimersByTimeAsync(0);

describe('TVmaze search in the follow dialog', () => {
  beforeEach(() => vi.useFakeTimers());
  afterEach(() => vi.useRealTimers());

  it('waits 350 ms of quiet and sends one request for the completed word', async () => {
    expect(QUIET_MS).toBe(350);
    const { finder, requests, last } = setup();
    finder.setText('s');
    vi.advanceTimersByTime(200);
    finder.setText('sev');
    vi.advanceTimersByTime(349);
    finder.setText('  severance ');
    vi.advanceTimersByTime(349);
    expect(requests).toHaveLength(0);
    expect(last()).toEqual({ text: '  severance ', hits: null, busy: false });
    vi.advanceTimersByTime(1);
    expect(requests.map((r) => r.query)).toEqual(['severance']);
    expect(last().busy).toBe(true);
    requests[0]!.answer.resolve([hit('Severance')]);
    await flush();
    expect(last()).toEqual({ text: '  severance ', hits: [hit('Severance')], busy: false });
  });

  it('uses only the answer to the latest request, even when an older one arrives later', async () => {
    const { finder, requests, last } = setup();
    finder.setText('the');
    vi.advanceTimersByTime(QUIET_MS);
    finder.setText('the wire');
    vi.advanceTimersByTime(QUIET_MS);
    expect(requests.map((r) => r.query)).toEqual(['the', 'the wire']);
    requests[1]!.answer.resolve([hit('The Wire')]);
    await flush();
    requests[0]!.answer.resolve([hit('The Office'), hit('The Bear')]);
    await flush();
    expect(last().hits).toEqual([hit('The Wire')]);
    expect(last().busy).toBe(false);

    // An older request failing late changes nothing either.
    finder.setText('the wir');
    vi.advanceTimersByTime(QUIET_MS);
    finder.setText('the wire');
    vi.advanceTimersByTime(QUIET_MS);
    requests[3]!.answer.resolve([hit('The Wire')]);
    await flush();
    requests[2]!.answer.reject(new Error('TVmaze error 500: boom'));
    await flush();
    expect(last().hits).toEqual([hit('The Wire')]);
  });

  it('keeps the previous hits on screen until the next answer arrives', async () => {
    const { finder, requests, last } = setup();
    finder.setText('bear');
    vi.advanceTimersByTime(QUIET_MS);
    requests[0]!.answer.resolve([hit('The Bear')]);
    await flush();
    finder.setText('bears');
    vi.advanceTimersByTime(QUIET_MS);
    expect(last()).toMatchObject({ hits: [hit('The Bear')], busy: true });
  });

  it('an emptied field clears the hits at once and drops the answer in flight', async () => {
    const { finder, requests, last } = setup();
    finder.setText('lost');
    vi.advanceTimersByTime(QUIET_MS);
    finder.setText('   ');
    expect(last()).toEqual({ text: '   ', hits: null, busy: false });
    requests[0]!.answer.resolve([hit('Lost')]);
    await flush();
    vi.advanceTimersByTime(QUIET_MS * 3);
    expect(requests).toHaveLength(1);
    expect(last().hits).toBeNull();
  });

  it('a failed request shows no hits', async () => {
    const { finder, requests, last } = setup();
    finder.setText('x');
    vi.advanceTimersByTime(QUIET_MS);
    requests[0]!.answer.reject(new Error("Network error: couldn't connect"));
    await flush();
    expect(last()).toEqual({ text: 'x', hits: [], busy: false });
  });

  it('once closed it sends nothing more and reports nothing', async () => {
    const { finder, requests, last } = setup();
    finder.setText('a');
    vi.advanceTimersByTime(QUIET_MS);
    finder.setText('ab');
    const before = last();
    finder.dispose();
    vi.advanceTimersByTime(QUIET_MS * 2);
    requests[0]!.answer.resolve([hit('A')]);
    await flush();
    expect(requests).toHaveLength(1);
    expect(last()).toBe(before);
  });
});
