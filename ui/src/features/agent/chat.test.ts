import { afterEach, describe, expect, it } from 'vitest';
import { makeStore } from '../../app/store';
import { emitEvent, fakeCore } from '../../testing/fakeCore';
import { agentNeed, cardKind, readCards, replyParts, stopNote } from './chat';
import type { HistoryRow } from './commands';

const RUN = 'chat-1800000000';
let stops: (() => void)[] = [];
afterEach(() => {
  for (const stop of stops) stop();
  stops = [];
});

const row = (id: number, role: string, content: string, extra: Partial<HistoryRow> = {}): HistoryRow => ({
  id,
  ts: 1800000000 + id,
  role,
  content,
  toolName: null,
  toolPayload: null,
  ...extra,
});

const step = (kind: string, payload: unknown = {}, conversationId: number | undefined = 1, runId = RUN) =>
  emitEvent('agent-step', { runId, kind, payload, ...(conversationId == null ? {} : { conversationId }) });

// A store on a fake core with two conversations, listening to the core's events.
function chatStore(handlers: Parameters<typeof fakeCore>[0] = {}) {
  const histories: Record<number, HistoryRow[]> = {
    1: [row(1, 'user', 'first question'), row(2, 'assistant', 'first answer')],
    2: [row(3, 'user', 'other question'), row(4, 'assistant', 'other answer')],
  };
  let list = [
    { id: 1, title: 'first question', createdAt: 1, updatedAt: 3, messageCount: 2 },
    { id: 2, title: 'other question', createdAt: 1, updatedAt: 2, messageCount: 2 },
  ];
  const calls = fakeCore({
    agent_conversations: () => list,
    agent_history: (a) => histories[(a.conversationId as number | undefined) ?? 1] ?? [],
    agent_send: () => RUN,
    agent_edit_last: () => RUN,
    agent_regenerate: () => RUN,
    agent_stop: () => true,
    agent_conversation_new: () => {
      const c = { id: 3, title: 'New conversation', createdAt: 5, updatedAt: 5, messageCount: 0 };
      list = [c, ...list];
      return c;
    },
    // As the core does: a blank title is refused, the rest is trimmed.
    agent_conversation_rename: (a) => {
      const title = String(a.title).trim();
      if (!title) throw new Error('a conversation needs a title');
      list = list.map((c) => (c.id === a.id ? { ...c, title } : c));
      return null;
    },
    agent_conversation_delete: (a) => {
      list = list.filter((c) => c.id !== a.id);
      return null;
    },
    ...handlers,
  });
  const s = makeStore();
  stops.push(s.getState().initAgentEvents());
  const sent = () => calls.filter((c) => c.cmd !== 'agent_conversations' && c.cmd !== 'proposals_list');
  return { s, sent };
}

const texts = (s: ReturnType<typeof makeStore>) => s.getState().chat.map((e) => `${e.role}: ${e.content}${'note' in e && e.note ? ` [${e.note}]` : ''}`);

async function opened(handlers: Parameters<typeof fakeCore>[0] = {}) {
  const t = chatStore(handlers);
  await t.s.getState().loadConversations();
  await t.s.getState().loadChat();
  return t;
}

describe('a streamed reply', () => {
  it('grows as deltas arrive, keeps text said before a tool call with that step, and ends as the final text', async () => {
    const { s } = await opened();
    await s.getState().sendToAgent('find dune');
    step('thinking');
    step('delta', { text: 'Let me ' });
    step('delta', { text: 'search.' });
    expect(s.getState()).toMatchObject({ liveText: 'Let me search.', agentThinking: false });
    step('tool_call', { tool: 'search_releases', args: { query: 'dune' } });
    expect(s.getState().liveText).toBe('');
    expect(s.getState().liveSteps[0]).toMatchObject({ said: 'Let me search.', running: true });
    step('tool_result', { tool: 'search_releases', summary: 'Searched «dune» → 1 results', detail: {}, releases: [{ id: 'r1', title: 'Dune.2021.1080p', size: 2e9, seeders: 9 }, { junk: true }] });
    expect(s.getState().liveSteps[0]!.cards?.map((c) => c.title)).toEqual(['Dune.2021.1080p']);
    step('thinking');
    step('delta', { text: 'Found ' });
    step('delta', { text: 'one' });
    expect(s.getState().liveText).toBe('Found one');
    step('text', { text: 'Found one: **Dune**.' });
    step('done');
    expect(texts(s)).toEqual([
      'user: first question',
      'assistant: first answer',
      'user: find dune',
      'tool: Searched «dune» → 1 results',
      'assistant: Found one: **Dune**.',
    ]);
    expect(s.getState().chat[3]!.cards?.[0]).toMatchObject({ title: 'Dune.2021.1080p', size: 2e9, seeders: 9, alreadyHave: false });
    expect(s.getState()).toMatchObject({ agentBusy: false, liveText: '', runId: null });
  });
});

describe('Stop', () => {
  it.each([
    [{ text: 'I was looking', grabs: 0, grabbed: [] }, 'assistant: I was looking [Stopped.]'],
    [{ text: 'Grabbing now', grabs: 1, grabbed: ['Dune.2021.1080p'] }, 'assistant: Grabbing now [Stopped — 1 grabbed: Dune.2021.1080p]'],
    [{ grabs: 2, grabbed: ['A', 'B'] }, 'assistant: so far [Stopped — 2 grabbed: A; B]'],
  ])('stops the run it started; the run ends with what it said and a note (%j)', async (payload, last) => {
    const { s, sent } = await opened();
    await s.getState().sendToAgent('find dune');
    expect(s.getState().runId).toBe(RUN);
    step('delta', { text: 'so far' });
    await s.getState().stopRun();
    expect(sent().at(-1)).toEqual({ cmd: 'agent_stop', args: { runId: RUN } });
    step('stopped', payload);
    expect(texts(s).at(-1)).toBe(last);
    expect(s.getState()).toMatchObject({ agentBusy: false, runId: null, liveText: '', liveSteps: [] });
  });

  it('a run already over (agent_stop answers false) and no run at all are no errors', async () => {
    const { s, sent } = await opened({ agent_stop: () => false });
    await s.getState().stopRun();
    expect(sent().some((c) => c.cmd === 'agent_stop')).toBe(false);
    await s.getState().sendToAgent('hi');
    await s.getState().stopRun();
    expect(s.getState().toasts).toEqual([]);
  });

  it('a chat run found going after a reload offers Stop for it', async () => {
    const { s } = chatStore({ agent_running: () => [{ runId: 'brief-1-5', conversationId: null, kind: 'brief' }, { runId: RUN, conversationId: 2, kind: 'chat' }] });
    await s.getState().checkRunning();
    expect(s.getState()).toMatchObject({ runId: RUN, runConversation: 2, agentBusy: true });
  });
});

describe('conversations', () => {
  it('messages go to the shown conversation, and a run elsewhere does not write into it', async () => {
    const { s, sent } = await opened();
    expect(s.getState().conversationId).toBe(1);
    await s.getState().selectConversation(2);
    expect(texts(s)).toEqual(['user: other question', 'assistant: other answer']);
    await s.getState().sendToAgent('and the sequel?');
    expect(sent().filter((c) => c.cmd !== 'agent_history')).toEqual([{ cmd: 'agent_send', args: { text: 'and the sequel?', conversationId: 2 } }]);
    // The user looks at the first conversation while the run goes on in the second.
    await s.getState().selectConversation(1);
    step('tool_call', { tool: 'search_releases' }, 2);
    step('delta', { text: 'sequel' }, 2);
    step('text', { text: 'The sequel is out.' }, 2);
    step('done', {}, 2);
    expect(texts(s)).toEqual(['user: first question', 'assistant: first answer']);
    expect(s.getState().agentBusy).toBe(false);
  });

  it('new starts empty and is shown; deleting the shown one shows the next', async () => {
    const { s, sent } = await opened();
    await s.getState().newConversation();
    expect(s.getState()).toMatchObject({ conversationId: 3, chat: [], chatLoaded: true });
    expect(s.getState().conversations[0]!.id).toBe(3);
    await s.getState().selectConversation(1);
    expect(await s.getState().deleteConversation(1)).toBe(true);
    expect(sent().filter((c) => c.cmd === 'agent_conversation_delete')).toEqual([{ cmd: 'agent_conversation_delete', args: { id: 1 } }]);
    expect(s.getState().conversationId).toBe(3);
    expect(s.getState().conversations.map((c) => c.id)).toEqual([3, 2]);
  });

  it('rename shows the new title at once; a refused one keeps the old and says why', async () => {
    const { s, sent } = await opened();
    expect(await s.getState().renameConversation(2, '  Sequels ')).toBe(true);
    expect(sent().at(-1)).toEqual({ cmd: 'agent_conversation_rename', args: { id: 2, title: '  Sequels ' } });
    expect(s.getState().conversations.find((c) => c.id === 2)?.title).toBe('Sequels');
    expect(await s.getState().renameConversation(1, '   ')).toBe(false);
    expect(s.getState().conversations.find((c) => c.id === 1)?.title).toBe('first question');
    expect(s.getState().toasts.map((t) => t.text)).toEqual(['a conversation needs a title']);
  });

  it('a refused delete keeps the conversation and says why', async () => {
    const { s } = await opened({
      agent_conversation_delete: () => {
        throw new Error('stop the run in this conversation first');
      },
    });
    expect(await s.getState().deleteConversation(1)).toBe(false);
    expect(s.getState().conversationId).toBe(1);
    expect(texts(s)).toEqual(['user: first question', 'assistant: first answer']);
    expect(s.getState().toasts.map((t) => t.text)).toEqual(['stop the run in this conversation first']);
  });
});

describe('edit and regenerate', () => {
  it('edit replaces the last message and what followed; regenerate keeps the message and drops the reply', async () => {
    const { s, sent } = await opened();
    expect(await s.getState().editLastMessage('  better question ')).toBe(true);
    expect(sent().at(-1)).toEqual({ cmd: 'agent_edit_last', args: { conversationId: 1, text: 'better question' } });
    expect(texts(s)).toEqual(['user: better question']);
    step('text', { text: 'better answer' });
    step('done');
    expect(await s.getState().regenerateReply()).toBe(true);
    expect(sent().at(-1)).toEqual({ cmd: 'agent_regenerate', args: { conversationId: 1 } });
    expect(texts(s)).toEqual(['user: better question']);
  });

  it('a refusal puts the conversation back as it was', async () => {
    const { s } = await opened({
      agent_regenerate: () => {
        throw new Error('there is no message to answer again');
      },
    });
    expect(await s.getState().regenerateReply()).toBe(false);
    expect(texts(s)).toEqual(['user: first question', 'assistant: first answer']);
    expect(s.getState().agentBusy).toBe(false);
  });
});

describe('model failures', () => {
  it('an error about the model is kept for the welcome and shown in the conversation, not as a toast', async () => {
    const { s } = await opened();
    await s.getState().sendToAgent('hi');
    step('error', { message: 'agent model unreachable: Connection refused', service: 'llm' });
    expect(s.getState().modelError).toMatchObject({ message: 'agent model unreachable: Connection refused', service: 'llm' });
    expect(texts(s).at(-1)).toBe('assistant: ⚠ agent model unreachable: Connection refused');
    // Text streamed before a failure stays above it.
    await s.getState().sendToAgent('once more');
    step('delta', { text: 'Looking' });
    step('error', { message: 'agent model unreachable: reset', service: 'llm' });
    expect(texts(s).at(-1)).toBe('assistant: Looking\n\n⚠ agent model unreachable: reset');
    expect(s.getState().toasts).toEqual([]);
    // The next answer clears it.
    await s.getState().sendToAgent('again');
    step('text', { text: 'hello' });
    expect(s.getState().modelError).toBeNull();
  });

  it.each([
    [{ agentEnabled: false, agentBaseUrl: 'http://x' }, null, 'disabled'],
    [{ agentEnabled: true, agentBaseUrl: '  ' }, null, 'no-endpoint'],
    [{ agentEnabled: true, agentBaseUrl: 'http://x' }, 'agent model error 404: no such model', 'model'],
    [{ agentEnabled: true, agentBaseUrl: 'http://x' }, null, null],
  ] as const)('the welcome asks for what is missing: %j, %j → %s', (config, error, need) => {
    expect(agentNeed(config, error)).toBe(need);
  });
});

describe('pieces', () => {
  it.each([
    [0, [], 'Stopped.'],
    [1, ['Dune'], 'Stopped — 1 grabbed: Dune'],
    [2, ['A', ' '], 'Stopped — 2 grabbed: A'],
    [1, [], 'Stopped — 1 grabbed'],
  ] as const)('stop note for %s grabs %j', (n, titles, note) => expect(stopNote(n, titles)).toBe(note));

  // A stored reply reads as the live one did: what was said, then the stop note or the failure.
  it.each([
    ['Found two.', { said: 'Found two.', note: null, failure: null }],
    ['I was looking\n\nStopped.', { said: 'I was looking', note: 'Stopped.', failure: null }],
    ['Stopped — 1 grabbed: Dune; Arrival', { said: '', note: 'Stopped — 1 grabbed: Dune; Arrival', failure: null }],
    ['⚠ agent model unreachable: refused', { said: '', note: null, failure: 'agent model unreachable: refused' }],
    ['Let me look\n\n⚠ the run exceeded its 5-minute deadline', { said: 'Let me look', note: null, failure: 'the run exceeded its 5-minute deadline' }],
    ['Stopped. is how it ended', { said: 'Stopped. is how it ended', note: null, failure: null }],
  ])('reply parts of %j', (content, parts) => expect(replyParts(content)).toEqual(parts));

  it('reads cards from whatever the core sent, leaving out what is not a release', () => {
    expect(readCards(null)).toEqual([]);
    expect(readCards({ title: 'x' })).toEqual([]);
    const [card] = readCards([{ title: 'Show.S01E02.720p', size: 'big', seeders: 3, magnetUrl: 'magnet:?xt=urn:btih:ab', alreadyHave: 1 }, { title: '' }, 7]);
    expect(card).toEqual({
      id: 'r1',
      title: 'Show.S01E02.720p',
      size: null,
      seeders: 3,
      indexer: null,
      resolution: null,
      source: null,
      codec: null,
      seasonPack: false,
      alreadyHave: false,
      magnetUrl: 'magnet:?xt=urn:btih:ab',
      downloadUrl: null,
      infoHash: null,
    });
    expect(cardKind(card!)).toBe('tv');
    expect(cardKind({ title: 'Dune.2021.2160p', seasonPack: false })).toBe('other');
    expect(cardKind({ title: 'Some Show Complete', seasonPack: true })).toBe('tv');
  });
});

describe('after a reload', () => {
  it("a conversation that ended on the model's failure still says what the model needs", async () => {
    const { s } = chatStore({
      agent_history: () => [row(1, 'user', 'hi'), row(2, 'assistant', '⚠ agent model error 404: model "x" not found')],
    });
    await s.getState().loadChat();
    expect(s.getState().modelError).toMatchObject({ message: 'agent model error 404: model "x" not found', service: 'llm' });
  });
});
