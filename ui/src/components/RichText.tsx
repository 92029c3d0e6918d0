import { Fragment } from 'react';
import { parseRichText, type Inline } from '../format';
import { ExtLink } from './ExtLink';

function InlineNodes({ nodes }: { nodes: Inline[] }) {
  return (
    <>
      {nodes.map((n, i) => {
        switch (n.t) {
          case 'text':
            return <Fragment key={i}>{n.text}</Fragment>;
          case 'code':
            return <code key={i}>{n.text}</code>;
          case 'bold':
            return (
              <strong key={i}>
                <InlineNodes nodes={n.children} />
              </strong>
            );
          case 'italic':
            return (
              <em key={i}>
                <InlineNodes nodes={n.children} />
              </em>
            );
          case 'link':
            return (
              <ExtLink key={i} href={n.href} title={n.href}>
                {n.label}
              </ExtLink>
            );
        }
      })}
    </>
  );
}

// Renders agent text as React elements only: no HTML from the text ever reaches the page.
export function RichText({ text }: { text: string }) {
  return (
    <div className="rich">
      {parseRichText(text).map((b, i) => {
        if (b.t === 'bullets')
          return (
            <ul key={i}>
              {b.items.map((it, j) => (
                <li key={j}>
                  <InlineNodes nodes={it} />
                </li>
              ))}
            </ul>
          );
        if (b.t === 'code')
          return (
            <pre key={i} className="code-block">
              <code>{b.text}</code>
            </pre>
          );
        if (b.t === 'numbered')
          return (
            <ol key={i}>
              {b.items.map((it, j) => (
                <li key={j}>
                  <InlineNodes nodes={it} />
                </li>
              ))}
            </ol>
          );
        return (
          <p key={i}>
            {b.lines.map((l, j) => (
              <Fragment key={j}>
                {j > 0 && <br />}
                <InlineNodes nodes={l} />
              </Fragment>
            ))}
          </p>
        );
      })}
    </div>
  );
}
