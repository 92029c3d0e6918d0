import { createElement } from 'react';
import { renderToStaticMarkup } from 'react-dom/server';
import { describe, expect, it } from 'vitest';
import { parseInline, parseRichText } from '../format';
import { RichText } from './RichText';

const html = (text: string) => renderToStaticMarkup(createElement(RichText, { text }));

describe('agent text as page elements', () => {
  it('fenced code keeps its lines, blank ones included, and nothing inside is read as markup', () => {
    const blocks = parseRichText('Try this:\n```sh\nqbittorrent-nox --webui-port=8080\n\n**not bold** - not a list\n```\nDone.');
    expect(blocks).toEqual([
      { t: 'para', lines: [[{ t: 'text', text: 'Try this:' }]] },
      { t: 'code', text: 'qbittorrent-nox --webui-port=8080\n\n**not bold** - not a list' },
      { t: 'para', lines: [[{ t: 'text', text: 'Done.' }]] },
    ]);
    // A fence the model never closed runs to the end instead of swallowing nothing.
    expect(parseRichText('```\nhalf')).toEqual([{ t: 'code', text: 'half' }]);
  });

  it.each([
    ['[the wiki](https://example.org/w)', [{ t: 'link', href: 'https://example.org/w', label: 'the wiki' }]],
    ['[x](javascript:alert(1))', [{ t: 'text', text: '[x](javascript:alert' }, { t: 'text', text: '(1))' }]],
    ['[x](javascript:alert`1`)', [{ t: 'text', text: '[x](javascript:alert`1`)' }]],
    ['[x](data:text/html,hi)', [{ t: 'text', text: '[x](data:text/html,hi)' }]],
    ['[](https://example.org)', [{ t: 'text', text: '[](' }, { t: 'link', href: 'https://example.org', label: 'https://example.org' }, { t: 'text', text: ')' }]],
  ])('link %j', (text, nodes) => {
    // Neighbouring plain runs may be split; what matters is which nodes are links.
    const got = parseInline(text);
    const links = got.filter((n) => n.t === 'link');
    expect(links).toEqual(nodes.filter((n) => n.t === 'link'));
    expect(got.map((n) => ('text' in n ? n.text : n.t === 'link' ? n.label : '')).join('')).toBe(
      nodes.map((n) => ('text' in n ? n.text : n.t === 'link' ? n.label : '')).join(''),
    );
  });

  it.each([
    '<script>alert(1)</script>',
    '<img src=x onerror=alert(1)>',
    '**<img src=x onerror=alert(1)>** and *<svg onload=alert(1)>*',
    '- <iframe src="javascript:alert(1)"></iframe>\n- `<b>code</b>`',
    '```\n<script>alert(1)</script>\n```',
    '[click](javascript:alert(1)) [data](data:text/html;base64,PHNjcmlwdD4=) [vb](vbscript:msgbox)',
    '[ok](https://example.org/" onmouseover="alert(1))',
  ])('hostile text stays text: %j', (text) => {
    const out = html(text);
    // No element of the page comes from the text: only the renderer's own tags appear.
    const tags = [...out.matchAll(/<([a-z0-9]+)[\s>]/g)].map((m) => m[1]);
    expect(tags.every((t) => ['div', 'p', 'br', 'strong', 'em', 'code', 'pre', 'ul', 'ol', 'li', 'a', 'span'].includes(t!))).toBe(true);
    expect(out).not.toMatch(/<(script|img|svg|iframe)/i);
    // No handler attribute on any tag (the text itself may of course say "onerror").
    for (const tag of out.match(/<[^>]*>/g) ?? []) expect(tag).not.toMatch(/\son[a-z]+=/i);
    for (const m of out.matchAll(/href="([^"]*)"/g)) expect(m[1]).toMatch(/^https?:\/\//);
  });

  it('renders links as outside links with a safe target, and the rest as their elements', () => {
    const out = html('**Dune** is *here*: [the page](https://example.org/dune)\n\n1. one\n2. two');
    expect(out).toContain('<strong>Dune</strong>');
    expect(out).toContain('<em>here</em>');
    expect(out).toContain('href="https://example.org/dune"');
    expect(out).toContain('rel="noopener noreferrer"');
    expect(out).toContain('<ol><li>one</li><li>two</li></ol>');
  });
});
