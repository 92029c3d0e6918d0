import { describe, expect, it } from 'vitest';
import {
  addToken,
  briefWarning,
  cadenceText,
  draftOf,
  newDraft,
  briefReportText,
  nextRunText,
  readCap,
  readNumber,
  readWhole,
  removeToken,
  saveArgs,
  toggleArgs,
  toggleResolution,
} from './briefs';
import { NOW, brief } from '../../testing/briefs';

describe('the brief card', () => {
  it.each([
    [90, 'every 2h'],
    [45, 'every 45m'],
    [60, 'every 1h'],
    [59, 'every 59m'],
    [1440, 'every 24h'],
  ])('cadence %i minutes reads %s', (minutes, text) => {
    expect(cadenceText(minutes)).toBe(text);
  });

  it.each([
    ['never run', 0, 180, 'first run within a minute'],
    ['overdue', NOW - 4 * 3600, 180, 'due now'],
    ['less than a minute left', NOW - 180 * 60 + 59, 180, 'due now'],
    ['exactly a minute left', NOW - 179 * 60, 180, 'next in 1m'],
    ['ten and a half minutes left', NOW - 169 * 60 - 30, 180, 'next in 11m'],
    ['a day brief run just now', NOW, 1440, 'next in 1440m'],
  ])('next run when %s', (_, lastRunAt, cadenceMinutes, text) => {
    expect(nextRunText({ lastRunAt, cadenceMinutes }, NOW)).toBe(text);
  });

  it.each([
    ['Proposed Dune.Messiah.2026.1080p for approval.', true, 'Proposed Dune.Messiah.2026.1080p for approval.'],
    ['Proposed Dune.Messiah.2026.1080p for approval.', false, 'Proposed Dune.Messiah.2026.1080p — answered.'],
    ['Proposed X for your approval; nothing else qualified.', false, 'Proposed X — answered; nothing else qualified.'],
    ['Grabbed X. Nothing waits.', false, 'Grabbed X. Nothing waits.'],
  ])('report %j with a proposal waiting: %s', (report, waiting, text) => {
    expect(briefReportText(report, waiting)).toBe(text);
  });

  it('warns of a pause before a failure streak, and of a streak only from the third failure', () => {
    expect(briefWarning({ pausedReason: 'auto-paused: 8 grabs in 24h (ceiling 8)', failStreak: 5 })).toEqual({
      tone: 'bad',
      text: 'auto-paused: 8 grabs in 24h (ceiling 8)',
    });
    expect(briefWarning({ pausedReason: null, failStreak: 3 })).toEqual({ tone: 'warn', text: '3 failed runs — cooling off' });
    expect(briefWarning({ pausedReason: null, failStreak: 2 })).toBeNull();
  });
});

describe('saving from the editor', () => {
  it('gives a new brief the defaults, a day budget of 2.5 × its run budget, and the prompt as name when none is given', () => {
    const d = { ...newDraft(), prompt: 'Every new episode of Severance in 2160p, skip anything over 20 GB', plan: { queries: ['Severance'] } };
    expect(saveArgs(d, d.plan)).toEqual({
      id: null,
      name: 'Every new episode of Severance in 2160p,',
      prompt: d.prompt,
      plan: { queries: ['Severance'] },
      cadenceMinutes: 180,
      mode: 'propose',
      maxGrabsPerRun: 2,
      maxGbPerRun: 12,
      maxGbPerDay: 30,
      enabled: true,
    });
    expect(saveArgs({ ...d, name: '  Severance  ', maxGbPerRun: 4 }, {}).name).toBe('Severance');
    expect(saveArgs({ ...d, maxGbPerRun: 4 }, {}).maxGbPerDay).toBe(10);
  });

  it('keeps an existing brief its day budget and id, and always saves it enabled', () => {
    const d = draftOf(brief({ enabled: false, maxGbPerDay: 40, mode: 'AUTO' }));
    expect(d.mode).toBe('propose');
    const args = saveArgs({ ...d, maxGbPerRun: 30 }, d.plan!);
    expect(args).toMatchObject({ id: 4, maxGbPerDay: 40, maxGbPerRun: 30, enabled: true, name: 'UFC main cards' });
    expect(args.plan.queries).toEqual(['UFC 320']);
  });

  it('toggling sends the brief unchanged but for enabled, with its stored plan parsed', () => {
    const b = brief({ mode: 'auto', cadenceMinutes: 45 });
    expect(toggleArgs(b)).toEqual({
      id: 4,
      name: b.name,
      prompt: b.prompt,
      plan: JSON.parse(b.planJson),
      cadenceMinutes: 45,
      mode: 'auto',
      maxGrabsPerRun: 2,
      maxGbPerRun: 12,
      maxGbPerDay: 40,
      enabled: false,
    });
    expect(toggleArgs(brief({ enabled: false })).enabled).toBe(true);
    // An unreadable stored plan goes as the empty plan, which the core then refuses aloud.
    expect(toggleArgs(brief({ planJson: 'not json' })).plan).toEqual({});
    expect(toggleArgs(brief({ planJson: '[1]' })).plan).toEqual({});
  });
});

describe('the editor fields', () => {
  it.each([
    ['12', 12, 12, 12, 12],
    ['2.5', 2.5, 2, 2.5, 2],
    ['', 0, 0, 1, 1],
    ['abc', 0, 0, 1, 1],
    ['0', 0, 0, 1, 1],
    ['-4', -4, 0, 1, 1],
    [' 7 ', 7, 7, 7, 7],
    ['Infinity', 0, 0, 1, 1],
  ])('%j reads as %s (plan number), %s (seeders), %s (GB cap), %s (grabs cap)', (text, number, whole, cap, wholeCap) => {
    expect(readNumber(text)).toBe(number);
    expect(readWhole(text)).toBe(whole);
    expect(readCap(text)).toBe(cap);
    expect(readCap(text, true)).toBe(wholeCap);
  });

  it('adds trimmed tokens once, removes by position, and toggles resolutions', () => {
    let plan = addToken({}, 'include', '  ufc ');
    expect(plan).toEqual({ include: ['ufc'] });
    expect(addToken(plan, 'include', '   ')).toBe(plan);
    expect(addToken(plan, 'include', 'ufc')).toBe(plan);
    plan = addToken(plan, 'exclude', 'cam');
    plan = addToken(plan, 'exclude', 'ts');
    plan = removeToken(plan, 'exclude', 0);
    expect(plan).toEqual({ include: ['ufc'], exclude: ['ts'] });
    plan = toggleResolution(plan, '720p');
    plan = toggleResolution(plan, '1080p');
    plan = toggleResolution(plan, '720p');
    expect(plan.resolutions).toEqual(['1080p']);
  });
});
