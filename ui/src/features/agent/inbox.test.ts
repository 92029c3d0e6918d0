import { afterEach, beforeEach, describe, expect, it, vi } from 'vitest';
import { makeStore } from '../../app/store';
import { brief, proposal } from '../../testing/briefs';
import { deferred, emitEvent, fakeCore } from '../../testing/fakeCore';
import { newDraft } from './briefs';
import { RUN_NOW_SPIN_MS } from './slice';

type Handlers = Parameters<typeof fakeCore>[0];

const fail = (text: string) => () => {
  throw new Error(text);
};

function setup(handlers: Handlers = {}) {
  const calls = fakeCore({ briefs_list: () => [brief()], proposals_list: () => [proposal(1), proposal(2)], ...handlers });
  const s = makeStore();
  return { s, calls, cmds: () => calls.map((c) => c.cmd) };
}

const toastsOf = (s: ReturnType<typeof makeStore>) => s.getState().toasts.map((t) => [t.tone, t.text]);

beforeEach(() => vi.useFakeTimers());
afterEach(() => vi.useRealTimers());

describe('the proposals inbox', () => {
  it('approving grabs through the core, drops the card and shows what was grabbed', async () => {
    const { s, calls } = setup({ proposal_resolve: (a) => `Grabbed UFC.3${String(a.id)}.Main.Card.1080p.WEB.h264` });
    await s.getState().loadProposals();
    expect(s.getState().proposals.map((p) => p.id)).toEqual([1, 2]);
    expect(await s.getState().resolveProposal(2, true)).toBe(true);
    expect(calls.at(-1)).toEqual({ cmd: 'proposal_resolve', args: { id: 2, approve: true } });
    expect(s.getState().proposals.map((p) => p.id)).toEqual([1]);
    expect(toastsOf(s)).toEqual([['ok', 'Grabbed UFC.32.Main.Card.1080p.WEB.h264']]);
  });

  it('dismissing drops the card quietly', async () => {
    const { s } = setup({ proposal_resolve: () => 'dismissed' });
    await s.getState().loadProposals();
    expect(await s.getState().resolveProposal(1, false)).toBe(true);
    expect(s.getState().proposals.map((p) => p.id)).toEqual([2]);
    expect(toastsOf(s)).toEqual([]);
  });

  it.each([
    ['a resolved proposal', 'proposal not found or already resolved'],
    ['a failed grab', 'this release has no usable magnet link or download URL'],
  ])('%s keeps the card and shows the core’s text', async (_, text) => {
    const { s } = setup({ proposal_resolve: fail(text) });
    await s.getState().loadProposals();
    expect(await s.getState().resolveProposal(1, true)).toBe(false);
    expect(s.getState().proposals.map((p) => p.id)).toEqual([1, 2]);
    expect(toastsOf(s)).toEqual([['bad', text]]);
  });

  it('a list read while a proposal was being resolved does not bring its card back', async () => {
    const listed = deferred<ReturnType<typeof proposal>[]>();
    const { s } = setup({ proposals_list: () => listed.promise, proposal_resolve: () => 'dismissed' });
    s.setState({ proposals: [proposal(1), proposal(2)] });
    const load = s.getState().loadProposals();
    await s.getState().resolveProposal(1, false);
    listed.resolve([proposal(3), proposal(1), proposal(2)]);
    await load;
    expect(s.getState().proposals.map((p) => p.id)).toEqual([3, 2]);
  });

  it('a failed reload keeps the lists as they were, silently', async () => {
    let down = false;
    const { s } = setup({
      briefs_list: () => (down ? fail('database error: locked')() : [brief()]),
      proposals_list: () => (down ? fail('database error: locked')() : [proposal(1)]),
    });
    await s.getState().loadProposals();
    await s.getState().loadBriefs();
    down = true;
    await s.getState().loadProposals();
    await s.getState().loadBriefs();
    expect(s.getState().proposals.map((p) => p.id)).toEqual([1]);
    expect(s.getState().briefs.map((b) => b.id)).toEqual([4]);
    expect(toastsOf(s)).toEqual([]);
  });

  it.each([
    // A chat run also moves its conversation to the top of the list.
    ['a chat run', 'chat-1800000000', ['agent_conversations', 'proposals_list']],
    ['a brief run', 'brief-4-1800000000', ['briefs_list', 'proposals_list']],
    ['a medic run', 'medic-1800000000', ['proposals_list']],
  ])('the end of %s reloads the inbox', async (_, runId, expected) => {
    const { s, cmds } = setup();
    const stop = s.getState().initAgentEvents();
    emitEvent('agent-step', { runId, kind: 'done', payload: {} });
    await vi.runAllTimersAsync();
    stop();
    expect(cmds().sort()).toEqual(expected);
    expect(s.getState().proposals.map((p) => p.id)).toEqual([1, 2]);
  });
});

describe('the brief editor', () => {
  it('compiles the prompt into a plan, and shows a failure in a toast', async () => {
    const plan = { queries: ['UFC 320'], include: ['ufc'], exclude: [], resolutions: ['1080p'], maxSizeGb: 6, minSeeders: 0, notes: 'main card' };
    const { s, calls } = setup({ compile_brief: () => plan });
    expect(await s.getState().compileBriefPlan('UFC numbered events')).toEqual(plan);
    expect(calls).toEqual([{ cmd: 'compile_brief', args: { prompt: 'UFC numbered events' } }]);

    for (const [answer, text] of [
      [fail('could not compile the brief into a plan: compiled plan had no queries'), 'could not compile the brief into a plan: compiled plan had no queries'],
      [fail('the agent is disabled in Settings'), 'the agent is disabled in Settings'],
      [() => null, 'the compiled plan is not a JSON object'],
    ] as const) {
      const t = setup({ compile_brief: answer });
      expect(await t.s.getState().compileBriefPlan('x')).toBeNull();
      expect(toastsOf(t.s)).toEqual([['bad', text]]);
    }
  });

  it('creates a brief, says in which mode it starts, and reloads the panel', async () => {
    const { s, calls } = setup({ brief_save: () => 9 });
    const d = { ...newDraft(), prompt: 'UFC numbered events', name: 'UFC', mode: 'auto' as const, plan: { queries: ['UFC'] } };
    expect(await s.getState().saveBrief(d)).toBe(true);
    expect(calls.map((c) => c.cmd)).toEqual(['brief_save', 'briefs_list']);
    expect(calls[0]!.args).toMatchObject({ id: null, name: 'UFC', mode: 'auto', plan: { queries: ['UFC'] }, maxGbPerDay: 30, enabled: true });
    expect(toastsOf(s)).toEqual([['ok', 'Brief created — it starts in auto mode']]);
    expect(s.getState().briefs.map((b) => b.name)).toEqual(['UFC main cards']);

    const t = setup({ brief_save: () => 4 });
    expect(await t.s.getState().saveBrief({ ...d, id: 4, maxGbPerDay: 40 })).toBe(true);
    expect(toastsOf(t.s)).toEqual([['ok', 'Brief updated']]);
  });

  it.each(['the brief needs a name', 'the plan needs at least one search query'])('a refused save (%s) is shown and nothing reloads', async (text) => {
    const { s, cmds } = setup({ brief_save: fail(text) });
    expect(await s.getState().saveBrief({ ...newDraft(), plan: {} })).toBe(false);
    expect(cmds()).toEqual(['brief_save']);
    expect(toastsOf(s)).toEqual([['bad', text]]);
  });

  it('does not save without a plan', async () => {
    const { s, cmds } = setup({ brief_save: () => 1 });
    expect(await s.getState().saveBrief({ ...newDraft(), prompt: 'x' })).toBe(false);
    expect(cmds()).toEqual([]);
  });

  it('deletes a brief from the panel, or shows why not', async () => {
    const { s, calls } = setup({ brief_delete: () => null, briefs_list: () => [] });
    s.setState({ briefs: [brief()] });
    expect(await s.getState().deleteBrief(4)).toBe(true);
    expect(calls[0]).toEqual({ cmd: 'brief_delete', args: { id: 4 } });
    expect(s.getState().briefs).toEqual([]);

    const t = setup({ brief_delete: fail('database error: disk I/O error') });
    t.s.setState({ briefs: [brief()] });
    expect(await t.s.getState().deleteBrief(4)).toBe(false);
    expect(t.s.getState().briefs.map((b) => b.id)).toEqual([4]);
    expect(toastsOf(t.s)).toEqual([['bad', 'database error: disk I/O error']]);
  });
});

describe('the briefs panel', () => {
  it('"Run now" starts the run, says so, and reloads the briefs once the spinner time has passed', async () => {
    const started = deferred<null>();
    const { s, cmds } = setup({ brief_run_now: () => started.promise });
    let settled = false;
    const run = s.getState().runBriefNow(brief()).then(() => (settled = true));
    started.resolve(null);
    await vi.advanceTimersByTimeAsync(0);
    expect(toastsOf(s)).toEqual([['info', 'Running "UFC main cards" — proposals will appear in the Agent chat']]);
    await vi.advanceTimersByTimeAsync(RUN_NOW_SPIN_MS - 1);
    expect(settled).toBe(false);
    expect(cmds()).toEqual(['brief_run_now']);
    await vi.advanceTimersByTimeAsync(1);
    await run;
    expect(cmds()).toEqual(['brief_run_now', 'briefs_list']);
  });

  it('a refused "Run now" is shown, and the briefs still reload afterwards', async () => {
    const { s, cmds } = setup({ brief_run_now: fail('brief not found') });
    const run = s.getState().runBriefNow(brief());
    await vi.advanceTimersByTimeAsync(RUN_NOW_SPIN_MS);
    await run;
    expect(toastsOf(s)).toEqual([['bad', 'brief not found']]);
    expect(cmds()).toEqual(['brief_run_now', 'briefs_list']);
  });

  it('the Enabled box saves the brief with only enabled inverted, then reloads; a refusal is shown', async () => {
    const { s, calls } = setup({ brief_save: () => 4 });
    await s.getState().toggleBrief(brief({ enabled: true, pausedReason: null }));
    expect(calls.map((c) => c.cmd)).toEqual(['brief_save', 'briefs_list']);
    expect(calls[0]!.args).toMatchObject({ id: 4, enabled: false, plan: { queries: ['UFC 320'] }, cadenceMinutes: 180 });

    const t = setup({ brief_save: fail('the plan needs at least one search query') });
    await t.s.getState().toggleBrief(brief({ planJson: '{}' }));
    expect(t.calls.map((c) => c.cmd)).toEqual(['brief_save']);
    expect(toastsOf(t.s)).toEqual([['bad', 'the plan needs at least one search query']]);
  });
});
