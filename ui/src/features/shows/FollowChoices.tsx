// What to monitor, the quality wanted and the save folder of a show: in the Add show dialog
// before following, and in the show panel afterwards.
import { useId } from 'react';
import { useUi } from '../../app/store';
import type { MonitorChoice } from './commands';
import { MONITOR_CHOICES, RESOLUTIONS, type Quality } from './tv';

export interface Choices {
  monitor: MonitorChoice;
  // null: the settings' quality.
  quality: Quality | null;
  folder: string;
}

export const choicesQualityJson = (c: Choices) => (c.quality ? JSON.stringify(c.quality) : null);
export const choicesFolder = (c: Choices) => (c.folder.trim() === '' ? null : c.folder.trim());

function toggle(list: string[], r: string): string[] {
  return list.includes(r) ? list.filter((x) => x !== r) : RESOLUTIONS.filter((x) => x === r || list.includes(x));
}

export function FollowChoices({
  value,
  onChange,
  showMonitor = true,
}: {
  value: Choices;
  onChange(c: Choices): void;
  showMonitor?: boolean;
}) {
  const defaults = useUi((s) => s.config?.defaultQuality ?? null);
  const tvFolder = useUi((s) => s.config?.savePathTv ?? '');
  const id = useId();
  const q = value.quality;
  const patchQ = (p: Partial<Quality>) => q && onChange({ ...value, quality: { ...q, ...p } });
  return (
    <div className="follow-choices">
      {showMonitor && (
        <div className="fc-row">
          <label htmlFor={`${id}-monitor`}>Monitor</label>
          <select
            id={`${id}-monitor`}
            value={value.monitor}
            onChange={(e) => onChange({ ...value, monitor: e.target.value as MonitorChoice })}
          >
            {MONITOR_CHOICES.map(([v, label]) => (
              <option key={v} value={v}>
                {label}
              </option>
            ))}
          </select>
        </div>
      )}
      <div className="fc-row">
        <label htmlFor={`${id}-quality`}>Quality</label>
        <select
          id={`${id}-quality`}
          value={q ? 'own' : 'settings'}
          onChange={(e) =>
            onChange({
              ...value,
              quality:
                e.target.value === 'own'
                  ? { resolutions: ['1080p'], codec: 'any', maxSizeGb: 0, allowSeasonPacks: true, ...(defaults ?? {}) }
                  : null,
            })
          }
        >
          <option value="settings">Settings' quality</option>
          <option value="own">Own quality for this show</option>
        </select>
      </div>
      {q && (
        <div className="fc-quality">
          <div className="quick" role="group" aria-label="Resolutions for this show">
            {RESOLUTIONS.map((r) => (
              <button
                key={r}
                type="button"
                className={`chip ${q.resolutions.includes(r) ? 'on' : ''}`}
                aria-pressed={q.resolutions.includes(r)}
                onClick={() => patchQ({ resolutions: toggle(q.resolutions, r) })}
              >
                {r}
              </button>
            ))}
          </div>
          <div className="fc-row">
            <label htmlFor={`${id}-codec`}>Codec</label>
            <select id={`${id}-codec`} value={q.codec} onChange={(e) => patchQ({ codec: e.target.value })}>
              <option value="any">No preference</option>
              <option value="prefer-x265">Prefer x265</option>
              <option value="prefer-x264">Prefer x264</option>
            </select>
          </div>
          <div className="fc-row">
            <label htmlFor={`${id}-max`}>Max GB per episode</label>
            <input
              id={`${id}-max`}
              type="number"
              min={0}
              step={0.5}
              value={q.maxSizeGb}
              onChange={(e) => {
                const n = Number(e.target.value);
                patchQ({ maxSizeGb: Number.isFinite(n) && n > 0 ? n : 0 });
              }}
            />
          </div>
          <label className="check">
            <input
              type="checkbox"
              checked={q.allowSeasonPacks}
              onChange={(e) => patchQ({ allowSeasonPacks: e.target.checked })}
            />
            Season packs allowed
          </label>
        </div>
      )}
      <div className="fc-row">
        <label htmlFor={`${id}-folder`}>Save folder</label>
        <input
          id={`${id}-folder`}
          value={value.folder}
          placeholder={tvFolder || "qBittorrent's default"}
          spellCheck={false}
          onChange={(e) => onChange({ ...value, folder: e.target.value })}
        />
      </div>
    </div>
  );
}
