import { describe, expect, it } from 'vitest';
import { episode, showSummary } from '../../testing/shows';
import type { EpisodePick } from './commands';
import {
  cardLine,
  episodeTip,
  groupSeasons,
  imdbUrl,
  isFollowed,
  nextAirText,
  pickLabel,
  previewHeading,
  progress,
  seasonLine,
  seasonTargets,
  seedersText,
  yearsText,
} from './rules';

const NOW = Date.parse('2026-03-10T12:00:00Z');
const ahead = (hours: number) => new Date(NOW + hours * 3_600_000).toISOString();

describe('show cards', () => {
  it.each([
    [ahead(1), 'new today'],
    [ahead(23.9), 'new today'],
    [ahead(30), 'new tomorrow'],
    [ahead(47.9), 'new tomorrow'],
    [ahead(48), 'next in 2d'],
    [ahead(24 * 5.6), 'next in 6d'],
    ['2026-03-13T02:00:00+02:00', 'next in 3d'],
    [ahead(-1), null],
    ['not a time', null],
    [null, null],
  ])('next air time %s reads %s', (stamp, text) => {
    expect(nextAirText(stamp, NOW)).toBe(text);
  });

  it('reads "{downloaded}/{total} eps" with the next episode, and shows progress of downloaded over total', () => {
    expect(cardLine(showSummary({ tvmazeId: 1, name: 'x', total: 0, downloaded: 0 }), NOW)).toBe('0/0 eps');
    expect(progress({ total: 0, downloaded: 0 })).toBe(0);
    const s = showSummary({ tvmazeId: 1, name: 'x', total: 10, downloaded: 4, nextAirstamp: ahead(30) });
    expect(cardLine(s, NOW)).toBe('4/10 eps · new tomorrow');
    expect(progress(s)).toBe(0.4);
    expect(progress({ total: 3, downloaded: 3 })).toBe(1);
  });

  it.each([
    [{ premiered: '2008-01-20', ended: '2013-09-29', status: 'Ended' }, '2008–2013'],
    [{ premiered: '2022-02-18', ended: null, status: 'Running' }, '2022–'],
    [{ premiered: '2019-05-01', ended: null, status: 'To Be Determined' }, '2019'],
    [{ premiered: null, ended: null, status: 'In Development' }, ''],
  ])('years of %o read %s', (show, text) => {
    expect(yearsText(show)).toBe(text);
  });

  it('builds the IMDb address from the id, escaped', () => {
    expect(imdbUrl('tt0903747')).toBe('https://www.imdb.com/title/tt0903747/');
    expect(imdbUrl('tt1/../x?y')).toBe('https://www.imdb.com/title/tt1%2F..%2Fx%3Fy/');
  });

  it('a hit is followed by its own mark or when the list holds it', () => {
    const shows = [showSummary({ tvmazeId: 5, name: 'a' })];
    expect(isFollowed({ id: 5, followed: false }, shows)).toBe(true);
    expect(isFollowed({ id: 6, followed: true }, shows)).toBe(true);
    expect(isFollowed({ id: 6, followed: false }, shows)).toBe(false);
  });
});

describe('seasons', () => {
  const eps = [
    episode({ tvmazeEpId: 1, season: 1, number: 1, state: 'downloaded' }),
    episode({ tvmazeEpId: 2, season: 1, number: 2, state: 'ignored' }),
    episode({ tvmazeEpId: 3, season: 2, number: 1, state: 'grabbed' }),
    episode({ tvmazeEpId: 4, season: 2, number: 2, state: 'wanted' }),
    episode({ tvmazeEpId: 5, season: 2, number: 3, state: 'upcoming' }),
    episode({ tvmazeEpId: 6, season: 10, number: 1, state: 'upcoming' }),
  ];

  it('groups episodes by season, latest first, counting downloaded and aired', () => {
    const seasons = groupSeasons(eps);
    expect(seasons.map((s) => s.season)).toEqual([10, 2, 1]);
    expect(seasons.map(seasonLine)).toEqual(['0/0 downloaded · 1 eps', '0/2 downloaded · 3 eps', '1/2 downloaded · 2 eps']);
    expect(seasons[1]!.episodes.map((e) => e.number)).toEqual([1, 2, 3]);
  });

  it('a bulk change skips upcoming episodes and those already in that state', () => {
    expect(seasonTargets(eps, 'wanted').map((e) => e.tvmazeEpId)).toEqual([1, 2, 3]);
    expect(seasonTargets(eps, 'ignored').map((e) => e.tvmazeEpId)).toEqual([1, 3, 4]);
    expect(seasonTargets(eps.filter((e) => e.state === 'upcoming'), 'wanted')).toEqual([]);
  });

  it('an episode dot names its state and the grabbed release', () => {
    expect(episodeTip({ state: 'grabbed', grabbedTitle: 'Show.S01E01.1080p' })).toBe('Grabbing — Show.S01E01.1080p');
    expect(episodeTip({ state: 'upcoming', grabbedTitle: null })).toBe('Not aired yet');
  });
});

describe('preview lines', () => {
  const pick = (over: Partial<EpisodePick>): EpisodePick => ({
    showId: 1,
    showName: 'S',
    season: 3,
    episodes: [7],
    epIds: [307],
    title: 't',
    indexer: null,
    size: 1_450_000_000,
    seeders: 12,
    isPack: false,
    magnetUrl: null,
    downloadUrl: null,
    ...over,
  });

  it('heads the preview with the number of releases', () => {
    expect(previewHeading([])).toBe('Next cycle would grab nothing');
    expect(previewHeading([pick({})])).toBe('Next cycle would grab 1 release');
    expect(previewHeading([pick({}), pick({})])).toBe('Next cycle would grab 2 releases');
  });

  it('labels an episode or a pack', () => {
    expect(pickLabel(pick({}))).toBe('S03E07');
    expect(pickLabel(pick({ isPack: true, season: 1, episodes: [1, 2, 3, 4, 5] }))).toBe('S01 pack (5 eps)');
  });

  it.each([
    [44, '44 seeders'],
    [1, '1 seeder'],
    [0, '0 seeders'],
    [null, '? seeders'],
  ])('%s seeders read as %j', (seeders, text) => expect(seedersText(seeders)).toBe(text));
});
