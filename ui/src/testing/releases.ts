// Search answers for unit tests.
import type { RankedRelease, SearchOutcome } from '../features/search/commands';

export function release(over: Partial<RankedRelease> & { title: string }): RankedRelease {
  return {
    guid: over.title,
    size: 1000,
    indexer: 'IX',
    infoUrl: null,
    downloadUrl: null,
    magnetUrl: `magnet:?xt=urn:btih:${over.title}`,
    seeders: 10,
    leechers: 1,
    publishDate: null,
    age: 1,
    parsed: {
      resolution: null,
      source: null,
      codec: null,
      audio: null,
      hdr: null,
      group: null,
      season: null,
      episode: null,
      year: null,
      proper: false,
      seasonPack: false,
      cleanTitle: over.title,
    },
    score: 0,
    dupeCount: 1,
    alsoOn: [],
    kind: 'movie',
    relevant: true,
    ...over,
  };
}

export const outcome = (releases: RankedRelease[]): SearchOutcome => ({ releases, totalBeforeDedupe: releases.length, indexers: [] });
