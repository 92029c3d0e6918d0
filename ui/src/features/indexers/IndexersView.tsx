// The indexers configured in Prowlarr, quick adds and the catalogue of definitions.
import { AskDialog } from '../../components/AskDialog';
import { useLayoutEffect, useMemo } from 'react';
import { ChevronDown, ChevronRight, Trash2 } from 'lucide-react';
import { store, useUi } from '../../app/store';
import { Card } from '../../components/Form';
import { Spinner } from '../../components/Spinner';
import { catalogButtonText, offeredDefs } from './slice';

export const QUICK_ADD: readonly { name: string; anime?: boolean }[] = [
  { name: 'TorrentDownloads' },
  { name: 'Torrent[CORE]' },
  { name: 'TorrentsCSV' },
  { name: 'Uindex' },
  { name: 'MagnetDownload' },
  { name: 'TorrentProject2' },
  { name: 'knaben.org' },
  { name: 'bitsearch.to' },
  { name: 'nyaa.si', anime: true },
  { name: 'SubsPlease', anime: true },
  { name: 'Anidex', anime: true },
];

// Removing an indexer from Prowlarr asks first.
function RemoveConfirm() {
  const ix = useUi((s) => s.removalAsked);
  const confirm = useUi((s) => s.confirmRemoveIndexer);
  const cancel = useUi((s) => s.cancelRemoveIndexer);
  if (!ix) return null;
  return (
    <AskDialog titleId="ix-remove-title" title={`Remove ${ix.name} from Prowlarr?`} onCancel={cancel}>
      <p>Its settings in Prowlarr are deleted and Veltrin stops searching it. You can add it again later.</p>
      <div className="ask-actions">
        <button className="btn" data-autofocus onClick={cancel}>
          Cancel
        </button>
        <button className="btn danger" onClick={() => void confirm()}>
          Remove
        </button>
      </div>
    </AskDialog>
  );
}

export function IndexersView() {
  const indexers = useUi((s) => s.indexers);
  const adding = useUi((s) => s.addingIndexer);
  const catalogOpen = useUi((s) => s.catalogOpen);
  const defs = useUi((s) => s.catalog);
  const filter = useUi((s) => s.catalogFilter);
  const setFilter = useUi((s) => s.setCatalogFilter);
  const add = useUi((s) => s.addIndexer);
  const toggle = useUi((s) => s.toggleIndexer);
  const remove = useUi((s) => s.askRemoveIndexer);
  const openCatalog = useUi((s) => s.toggleCatalog);

  useLayoutEffect(() => store.getState().openIndexers(), []);

  const configured = useMemo(() => new Set((indexers ?? []).map((i) => i.name)), [indexers]);
  const { available, matching } = useMemo(() => offeredDefs(defs ?? [], configured, filter), [defs, configured, filter]);

  return (
    <Card title="Indexers" sub="What Veltrin searches — managed inside your Prowlarr">
      {indexers == null ? (
        <div className="hint">Loading indexers…</div>
      ) : indexers.length === 0 ? (
        <div className="hint">No indexers configured in Prowlarr yet — add some below.</div>
      ) : (
        <div role="list" aria-label="Configured indexers">
          {indexers.map((ix) => (
            <div key={ix.id} className={`ix-row ${ix.enable ? '' : 'off'}`} role="listitem" data-indexer={ix.name}>
              <input
                type="checkbox"
                checked={ix.enable}
                title={ix.enable ? 'Enabled — searched every query' : 'Disabled'}
                aria-label={`Search ${ix.name}`}
                onChange={() => void toggle(ix)}
              />
              <span className="nm">{ix.name}</span>
              <span className="badge">{ix.privacy || 'public'}</span>
              <button className="icon-btn rm" title="Remove from Prowlarr" aria-label={`Remove ${ix.name} from Prowlarr`} onClick={() => remove(ix)}>
                <Trash2 size={14} />
              </button>
            </div>
          ))}
        </div>
      )}
      <RemoveConfirm />
      <div className="section-title">Quick add — reliable public indexers</div>
      <div className="quick">
        {QUICK_ADD.map((q) => (
          <button
            key={q.name}
            className="btn small"
            disabled={configured.has(q.name) || adding === q.name}
            title={q.anime ? 'Anime-focused' : undefined}
            data-quick={q.name}
            onClick={() => void add(q.name)}
          >
            {adding === q.name && <Spinner size={12} />}
            {q.name}
            {q.anime && <span className="anime-mark">anime</span>}
          </button>
        ))}
      </div>
      <div className="hint">1337x and EZTV sit behind Cloudflare and need FlareSolverr — ask the agent to help set it up.</div>
      <button className="linkish" style={{ marginTop: 12 }} aria-expanded={catalogOpen} onClick={() => void openCatalog()}>
        {catalogOpen ? <ChevronDown size={13} /> : <ChevronRight size={13} />} {catalogButtonText(defs == null ? null : available.length)}
      </button>
      {catalogOpen && (
        <div style={{ marginTop: 8 }}>
          {defs == null ? (
            <div className="hint">Fetching catalog…</div>
          ) : (
            <>
              <input
                className="field"
                placeholder="Filter definitions…"
                aria-label="Filter definitions"
                value={filter}
                onChange={(e) => setFilter(e.target.value)}
              />
              <div className="catalog">
                {matching.length === 0 ? (
                  <div className="def-row hint">No definitions match "{filter}"</div>
                ) : (
                  matching.map((d) => (
                    <div key={d.name} className="def-row" data-def={d.name}>
                      <div className="d">
                        <div>{d.name}</div>
                        <div>{d.description}</div>
                      </div>
                      <button className="btn small" disabled={adding === d.name} onClick={() => void add(d.name)}>
                        {adding === d.name && <Spinner size={12} />}
                        Add
                      </button>
                    </div>
                  ))
                )}
              </div>
            </>
          )}
        </div>
      )}
    </Card>
  );
}
