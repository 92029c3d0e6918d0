// The list of conversations beside the chat: newest first, a search over titles and messages,
// new, rename in place and delete (asked first).
import { useEffect, useState, type KeyboardEvent } from 'react';
import { MessageSquarePlus, Pencil, Search, Trash2 } from 'lucide-react';
import { useUi } from '../../app/store';
import { AskDialog } from '../../components/AskDialog';
import { relativeTime } from '../../format';
import type { Conversation } from './commands';

function RenameField({ c, onDone }: { c: Conversation; onDone(): void }) {
  const rename = useUi((s) => s.renameConversation);
  const [title, setTitle] = useState(c.title);
  const save = async () => {
    if (title.trim() === c.title) return onDone();
    if (await rename(c.id, title)) onDone();
  };
  const onKey = (e: KeyboardEvent<HTMLInputElement>) => {
    if (e.key === 'Enter') {
      e.preventDefault();
      void save();
    } else if (e.key === 'Escape') {
      // Escape here only ends the renaming; it must not stop a run.
      e.preventDefault();
      e.stopPropagation();
      onDone();
    }
  };
  return (
    <input
      className="field conv-rename"
      aria-label="Conversation title"
      autoFocus
      maxLength={120}
      value={title}
      onChange={(e) => setTitle(e.target.value)}
      onKeyDown={onKey}
      onBlur={onDone}
    />
  );
}

export function Conversations({ now }: { now: number }) {
  const list = useUi((s) => s.conversations);
  const current = useUi((s) => s.conversationId);
  const query = useUi((s) => s.conversationQuery);
  const search = useUi((s) => s.searchConversations);
  const select = useUi((s) => s.selectConversation);
  const create = useUi((s) => s.newConversation);
  const remove = useUi((s) => s.deleteConversation);
  const runConversation = useUi((s) => (s.runId ? s.runConversation : null));
  const [typed, setTyped] = useState(query);
  const [renaming, setRenaming] = useState<number | null>(null);
  const [deleting, setDeleting] = useState<Conversation | null>(null);

  // The search runs once typing pauses.
  useEffect(() => {
    if (typed === query) return;
    const t = setTimeout(() => void search(typed), 250);
    return () => clearTimeout(t);
  }, [typed, query, search]);

  return (
    <nav className="agent-convs" aria-label="Conversations">
      <div className="convs-head">
        <button className="btn small" onClick={() => void create()}>
          <MessageSquarePlus size={13} />
          New
        </button>
      </div>
      <label className="convs-search">
        <Search size={13} aria-hidden="true" />
        <input type="search" placeholder="Search conversations" aria-label="Search conversations" value={typed} onChange={(e) => setTyped(e.target.value)} />
      </label>
      <ul className="convs-list">
        {list.length === 0 && <li className="convs-empty">{query.trim() ? 'No conversation matches' : 'No conversations yet'}</li>}
        {list.map((c) => (
          <li key={c.id} className={`conv ${c.id === current ? 'on' : ''}`}>
            {renaming === c.id ? (
              <RenameField c={c} onDone={() => setRenaming(null)} />
            ) : (
              <button className="conv-open" aria-current={c.id === current ? 'true' : undefined} onClick={() => void select(c.id)} title={c.title}>
                <span className="conv-title">{c.title}</span>
                <span className="conv-when">
                  {c.id === runConversation ? 'working…' : relativeTime(Math.max(0, now - c.updatedAt))}
                </span>
              </button>
            )}
            {renaming !== c.id && (
              <span className="conv-actions">
                <button className="icon-btn" aria-label={`Rename “${c.title}”`} title="Rename" onClick={() => setRenaming(c.id)}>
                  <Pencil size={12} />
                </button>
                <button className="icon-btn" aria-label={`Delete “${c.title}”`} title="Delete" onClick={() => setDeleting(c)}>
                  <Trash2 size={12} />
                </button>
              </span>
            )}
          </li>
        ))}
      </ul>
      {deleting && (
        <AskDialog titleId="conv-delete-title" title="Delete this conversation?" onCancel={() => setDeleting(null)}>
          <p className="selectable">
            “{deleting.title}”
            {deleting.messageCount > 0 ? ` and its ${deleting.messageCount === 1 ? 'message' : `${deleting.messageCount} messages`}` : ''} will be
            gone.
          </p>
          <div className="ask-actions">
            <button className="btn" data-autofocus onClick={() => setDeleting(null)}>
              Cancel
            </button>
            <button
              className="btn danger"
              onClick={() => {
                const c = deleting;
                setDeleting(null);
                void remove(c.id);
              }}
            >
              Delete
            </button>
          </div>
        </AskDialog>
      )}
    </nav>
  );
}
