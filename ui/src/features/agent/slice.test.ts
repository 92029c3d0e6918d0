import { afterEach, beforeEach, describe, expect, it, vi } from 'vitest';
import { makeStore } from '../../app/store';
import { deferred, emitEvent, fakeCore } from '../../testing/fakeCore';
import type { ChatEntry } from './commands';
import { toolLabel } from './slice';

const RUN = 'chat-1700000000';

const row = (id: number, role: string, content: string | null, tool?: [string, string]): ChatEntry => ({
  id,
  ts: 1700000000 + id,
  role,
  content,
  toolName: tool?.[0] ?? null,
  toolPayload: tool?.[1] ?? null,
});

const step = (kind: string, payload: unknown = {}, runId: unknown = RUN) => emitEvent('agent-step', { runId, kind, payload });

let stops: (() => void)[] = [];

// A store listening to the core's events, on a fake core that accepts every message.
function listening(handlers: Parameters<typeof fakeCore>[0] = {}) {
  const all = fakeCore({ agent_send: () => RUN, agent_history: () => [], agent_clear: () => null, agent_conversations: () => [], ...handlers });
  const s = makeStore();
  stops.push(s.getState().initAgentEvents());
  // The conversation list is read again after most steps; the tests look at the other calls.
  const sent = () => all.filter((c) => c.cmd !== 'agent_conversations');
  return { s, sent };
}

const view = (s: ReturnType<typeof makeStore>) => {
  const st = s.getState();
  return {
    busy: st.agentBusy,
    thinking: st.agentThinking,
    steps: st.liveSteps.map((l) => [l.tool, l.summary, l.running]),
  };
};

const chatOf = (s: ReturnType<typeof makeStore>) => s.getState().chat.map((e) => [e.role, e.content, e.toolName, e.toolPayload]);
const toastsOf = (s: ReturnType<typeof makeStore>) => s.getState().toasts.map((t) => [t.tone, t.text]);

beforeEach(() => vi.useFakeTimers());
afterEach(() => {
  for (const stop of stops) stop();
  stops = [];
  vi.useRealTimers();
});

describe('a chat run', () => {
  it('shows the steps as they happen, then the reply, in the order the events came', async () => {
    const { s, sent } = listening();
    expect(await s.getState().sendToAgent('  find dune\n')).toBe(true);
    expect(sent()).toEqual([{ cmd: 'agent_send', args: { text: 'find dune' } }]);
    expect(chatOf(s)).toEqual([['user', 'find dune', null, null]]);
    expect(view(s)).toEqual({ busy: true, thinking: true, steps: [] });

    step('thinking');
    step('tool_call', { tool: 'search_releases', args: { query: 'dune' } });
    expect(view(s)).toEqual({ busy: true, thinking: false, steps: [['search_releases', 'Searching indexers…', true]] });
    step('tool_result', { tool: 'search_releases', summary: 'Searched «dune» → 2 results', detail: { query: 'dune', results: [1, 2] } });
    expect(view(s).steps).toEqual([['search_releases', 'Searched «dune» → 2 results', false]]);
    expect(s.getState().liveSteps[0]!.detail).toEqual({ query: 'dune', results: [1, 2] });

    step('thinking');
    expect(view(s).thinking).toBe(true);
    step('tool_call', { tool: 'grab_release', args: { id: 9 } });
    step('tool_result', { tool: 'grab_release', summary: '⚠ unknown result id 9', detail: { error: 'unknown result id 9' } });
    step('thinking');
    step('text', { text: 'Found **two** releases.' });
    expect(view(s)).toEqual({ busy: true, thinking: false, steps: [] });
    step('done');
    expect(view(s)).toEqual({ busy: false, thinking: false, steps: [] });

    // The conversation now reads as the stored history does after a reload.
    expect(chatOf(s)).toEqual([
      ['user', 'find dune', null, null],
      ['tool', 'Searched «dune» → 2 results', 'search_releases', '{"query":"dune","results":[1,2]}'],
      ['tool', '⚠ unknown result id 9', 'grab_release', '{"error":"unknown result id 9"}'],
      ['assistant', 'Found **two** releases.', null, null],
    ]);
    const ids = s.getState().chat.map((e) => e.id);
    expect(new Set(ids).size).toBe(ids.length);
    expect(toastsOf(s)).toEqual([]);
  });

  it('a result completes the latest running step of its tool, and only that', () => {
    const { s } = listening();
    step('thinking');
    step('tool_call', { tool: 'search_releases' });
    step('tool_call', { tool: 'search_releases' });
    step('tool_call', { tool: 'get_downloads' });
    step('tool_result', { tool: 'search_releases', summary: 'second' });
    expect(view(s).steps).toEqual([
      ['search_releases', 'Searching indexers…', true],
      ['search_releases', 'second', false],
      ['get_downloads', 'Checking downloads…', true],
    ]);
    // No running step of that tool: nothing changes.
    const before = s.getState().liveSteps;
    step('tool_result', { tool: 'grab_release', summary: 'Grabbed x' });
    expect(s.getState().liveSteps).toBe(before);
    step('tool_result', { tool: 'search_releases', summary: 'first' });
    expect(view(s).steps[0]).toEqual(['search_releases', 'first', false]);
    const after = s.getState().liveSteps;
    step('tool_result', { tool: 'search_releases', summary: 'third' });
    expect(s.getState().liveSteps).toBe(after);
    // A result without a summary keeps the label, and the next thinking stops what still runs.
    step('tool_result', { tool: 'get_downloads', detail: [] });
    expect(view(s).steps[2]).toEqual(['get_downloads', 'Checking downloads…', false]);
    step('tool_call', { tool: 'remember' });
    step('thinking');
    expect(s.getState().liveSteps.every((l) => !l.running)).toBe(true);
  });

  it.each([
    ['search_releases', 'Searching indexers'],
    ['grab_release', 'Grabbing'],
    ['propose_release', 'Writing a proposal'],
    ['search_shows_tvmaze', 'Looking up shows'],
    ['estimate_follow', 'Estimating follow cost'],
    ['list_follows', 'Checking your shows'],
    ['get_downloads', 'Checking downloads'],
    ['get_activity', 'Reading activity'],
    ['remember', 'Taking a note'],
    ['delete_everything', 'delete_everything'],
    ['toString', 'toString'],
    ['', 'Working'],
    [null, 'Working'],
  ])('the running label of %j is %j', (tool, label) => {
    expect(toolLabel(tool)).toBe(label);
  });

  it('a call without a tool name shows as "?"', () => {
    const { s } = listening();
    step('tool_call', { args: {} });
    step('tool_call', null);
    expect(view(s).steps).toEqual([
      ['?', '?…', true],
      ['?', '?…', true],
    ]);
  });

  it('a failed run ends the busy state with a toast and its text in the conversation', async () => {
    const { s } = listening();
    await s.getState().sendToAgent('find dune');
    step('thinking');
    step('tool_call', { tool: 'search_releases' });
    step('tool_result', { tool: 'search_releases', summary: 'Searched «dune» → 0 results', detail: { query: 'dune', results: [] } });
    step('thinking');
    step('tool_call', { tool: 'grab_release' });
    step('error', { message: 'the run exceeded its 5-minute deadline' });
    expect(view(s)).toEqual({ busy: false, thinking: false, steps: [] });
    expect(toastsOf(s)).toEqual([['bad', 'the run exceeded its 5-minute deadline']]);
    // The grab never answered, so it has no row, as in the stored history.
    expect(chatOf(s)).toEqual([
      ['user', 'find dune', null, null],
      ['tool', 'Searched «dune» → 0 results', 'search_releases', '{"query":"dune","results":[]}'],
      ['assistant', '⚠ the run exceeded its 5-minute deadline', null, null],
    ]);
    // The user can send again at once.
    expect(await s.getState().sendToAgent('again')).toBe(true);
  });

  it('an error without a message reads "agent error"', () => {
    const { s } = listening();
    step('error', {});
    step('error', { message: 42 });
    expect(toastsOf(s)).toEqual([
      ['bad', 'agent error'],
      ['bad', 'agent error'],
    ]);
  });

  it('follows chat runs only: brief and medic steps and broken events change nothing', async () => {
    const { s } = listening();
    await s.getState().sendToAgent('hi');
    const before = s.getState();
    for (const runId of ['brief-3-1700000000', 'medic-1700000000', 'xchat-1', 42, null]) {
      step('tool_call', { tool: 'search_releases' }, runId);
      step('text', { text: 'brief report' }, runId);
      step('done', {}, runId);
    }
    emitEvent('agent-step', { kind: 'text', payload: { text: 'no run id' } });
    emitEvent('agent-step', null);
    emitEvent('agent-step', 'text');
    emitEvent('agent-step', { runId: RUN, kind: 'unheard-of', payload: { text: 'x' } });
    expect(s.getState()).toBe(before);
    step('text', []);
    expect(chatOf(s).at(-1)).toEqual(['assistant', '', null, null]);
  });

  it('steps of a chat run this page did not send (a reload mid-run) show it as working', () => {
    const { s } = listening();
    step('tool_call', { tool: 'get_activity' });
    expect(view(s)).toEqual({ busy: true, thinking: false, steps: [['get_activity', 'Reading activity…', true]] });
    step('tool_result', { tool: 'get_activity', summary: 'Read recent activity', detail: [] });
    step('text', { text: 'Nothing new.' });
    step('done');
    expect(view(s).busy).toBe(false);
    expect(chatOf(s)).toEqual([
      ['tool', 'Read recent activity', 'get_activity', '[]'],
      ['assistant', 'Nothing new.', null, null],
    ]);
  });

  it('listens once however often the screen opens, and stops when told', () => {
    const { s } = listening();
    s.getState().initAgentEvents();
    const stop = s.getState().initAgentEvents();
    step('tool_call', { tool: 'remember' });
    expect(s.getState().liveSteps).toHaveLength(1);
    stop();
    step('tool_call', { tool: 'remember' });
    expect(s.getState().liveSteps).toHaveLength(1);
  });
});

describe('sending', () => {
  it('sends nothing for a blank message or while a run goes on', async () => {
    const { s, sent } = listening();
    expect(await s.getState().sendToAgent('   \n\t')).toBe(false);
    expect(sent()).toEqual([]);
    expect(view(s).busy).toBe(false);
    await s.getState().sendToAgent('first');
    expect(await s.getState().sendToAgent('second')).toBe(false);
    expect(sent().map((c) => c.args)).toEqual([{ text: 'first' }]);
    expect(chatOf(s)).toEqual([['user', 'first', null, null]]);
  });

  it.each([
    'the agent is disabled in Settings',
    'the agent is still working on the previous message',
    'empty message',
    'database error: disk I/O error',
  ])('a refusal (%s) is toasted, ends the busy state and leaves no message behind', async (refusal) => {
    let refuse = true;
    const { s } = listening({
      agent_history: () => [row(1, 'user', 'old'), row(2, 'assistant', 'reply')],
      agent_send: () => {
        if (refuse) throw new Error(refusal);
        return RUN;
      },
    });
    await s.getState().loadChat();
    expect(await s.getState().sendToAgent('find dune')).toBe(false);
    expect(view(s)).toEqual({ busy: false, thinking: false, steps: [] });
    expect(toastsOf(s)).toEqual([['bad', refusal]]);
    expect(chatOf(s)).toEqual([
      ['user', 'old', null, null],
      ['assistant', 'reply', null, null],
    ]);
    refuse = false;
    expect(await s.getState().sendToAgent('find dune')).toBe(true);
    expect(view(s).busy).toBe(true);
  });
});

describe('history', () => {
  it('loads the stored conversation once asked; a failure is toasted and keeps what is shown', async () => {
    let fail = false;
    const history = [row(1, 'user', 'find dune'), row(2, 'tool', 'Searched «dune» → 0 results', ['search_releases', '{}']), row(3, 'assistant', null)];
    const { s } = listening({
      agent_history: () => {
        if (fail) throw new Error('database error: locked');
        return history;
      },
    });
    expect(s.getState().chatLoaded).toBe(false);
    await s.getState().loadChat();
    expect(s.getState().chat).toEqual(history);
    expect(s.getState().chatLoaded).toBe(true);
    fail = true;
    await s.getState().loadChat();
    expect(s.getState().chat).toEqual(history);
    expect(toastsOf(s)).toEqual([['bad', 'database error: locked']]);
  });

  it('a message sent while the history is on its way stays after it', async () => {
    const d = deferred<ChatEntry[]>();
    const { s } = listening({ agent_history: () => d.promise });
    const load = s.getState().loadChat();
    await s.getState().sendToAgent('new one');
    step('text', { text: 'answer' });
    d.resolve([row(1, 'user', 'old'), row(2, 'assistant', 'old reply')]);
    await load;
    expect(chatOf(s).map((e) => e[1])).toEqual(['old', 'old reply', 'new one', 'answer']);
  });

  it('clearing empties the conversation and the steps, and drops a history answer asked for before', async () => {
    const d = deferred<ChatEntry[]>();
    const { s, sent } = listening({ agent_history: () => d.promise });
    await s.getState().sendToAgent('hi');
    step('tool_call', { tool: 'remember' });
    const load = s.getState().loadChat();
    await s.getState().clearChat();
    d.resolve([row(1, 'user', 'hi')]);
    await load;
    expect(sent().map((c) => c.cmd)).toEqual(['agent_send', 'agent_history', 'agent_clear']);
    expect(s.getState().chat).toEqual([]);
    expect(s.getState().liveSteps).toEqual([]);
    // The run goes on, and what it still reports shows up.
    step('text', { text: 'done anyway' });
    expect(chatOf(s)).toEqual([['assistant', 'done anyway', null, null]]);
  });

  it('a failed clear keeps the conversation and says why', async () => {
    const { s } = listening({
      agent_history: () => [row(1, 'user', 'keep me')],
      agent_clear: () => {
        throw new Error('database error: readonly');
      },
    });
    await s.getState().loadChat();
    await s.getState().clearChat();
    expect(chatOf(s)).toEqual([['user', 'keep me', null, null]]);
    expect(toastsOf(s)).toEqual([['bad', 'database error: readonly']]);
  });
});
