import { createElement } from 'react';
import { renderToStaticMarkup } from 'react-dom/server';
import { describe, expect, it } from 'vitest';
import { makeStore } from '../../app/store';
import { brief } from '../../testing/briefs';
import { fakeCore } from '../../testing/fakeCore';
import { BriefMemories } from './Briefs';
import type { BriefMemory } from './commands';

const note = (key: string, value: string, ts = 1): BriefMemory => ({ key, value, ts });

const toastsOf = (s: ReturnType<typeof makeStore>) => s.getState().toasts.map((t) => [t.tone, t.text]);
const memoriesOf = (s: ReturnType<typeof makeStore>) => s.getState().briefs.map((b) => b.memories.map((m) => m.key));

describe("a brief card's memory", () => {
  it('lists the notes as plain text, each with its own delete button', () => {
    const html = renderToStaticMarkup(
      createElement(BriefMemories, {
        memories: [note('naming', '<img src=x onerror=alert(1)> uses dots'), note('<b>group</b>', 'prefers WEB')],
        onForget: async () => true,
      }),
    );
    expect(html).toContain('Memory (2)');
    expect(html).toContain('&lt;img src=x onerror=alert(1)&gt; uses dots');
    expect(html).toContain('&lt;b&gt;group&lt;/b&gt;');
    expect(html).not.toContain('<img');
    expect(html).not.toContain('<b>');
    expect(html).toContain('aria-label="Forget naming"');
    expect(html).toContain('aria-label="Forget &lt;b&gt;group&lt;/b&gt;"');
    expect(renderToStaticMarkup(createElement(BriefMemories, { memories: [], onForget: async () => true }))).toBe('');
  });

  it('deleting a note asks the core and drops it from the card; a refusal keeps it and is shown', async () => {
    const listed = [brief({ memories: [note('a', '1', 2), note('b', '2', 1)] }), brief({ id: 5, name: 'Other', memories: [note('a', 'x')] })];
    const calls = fakeCore({ briefs_list: () => listed, brief_forget: () => null });
    const s = makeStore();
    await s.getState().loadBriefs();
    expect(await s.getState().forgetMemory(4, 'a')).toBe(true);
    expect(calls.at(-1)).toEqual({ cmd: 'brief_forget', args: { briefId: 4, key: 'a' } });
    expect(memoriesOf(s)).toEqual([['b'], ['a']]);
    expect(toastsOf(s)).toEqual([]);

    fakeCore({
      briefs_list: () => listed,
      brief_forget: () => {
        throw new Error('memory not found');
      },
    });
    const t = makeStore();
    await t.getState().loadBriefs();
    expect(await t.getState().forgetMemory(4, 'b')).toBe(false);
    expect(memoriesOf(t)).toEqual([['a', 'b'], ['a']]);
    expect(toastsOf(t)).toEqual([['bad', 'memory not found']]);
  });
});
