// The week's episodes across the followed shows: a week of day columns on a wide screen, an
// agenda list on a narrow one (the CSS decides from the container's width).
import { useEffect, useState } from 'react';
import { ChevronLeft, ChevronRight } from 'lucide-react';
import { errorMessage } from '../../app/bridge';
import { useUi } from '../../app/store';
import { Spinner } from '../../components/Spinner';
import * as commands from './commands';
import type { CalendarEntry } from './commands';
import { StateLegend, StateMark } from './parts';
import { STATE_LABELS, episodeCode } from './rules';
import { airTime, calendarDays, dayLabel, weekArgs, weekOf, weekTitle } from './tv';

function Entry({ e, onOpen }: { e: CalendarEntry; onOpen(): void }) {
  const code = episodeCode(e.season, e.number);
  return (
    <li>
      <button
        className={`cal-entry ${e.state}`}
        data-cal-episode={`${e.showName} ${code}`}
        data-state={e.state}
        onClick={onOpen}
        aria-label={`${e.showName} ${code} ${e.title ?? ''}, ${STATE_LABELS[e.state] ?? e.state}`}
      >
        <StateMark state={e.state} />
        <span className="cal-show">{e.showName}</span>
        <span className="cal-line">
          <span className="mono">{code}</span> {airTime(e.airstamp)}
        </span>
        <span className="cal-title">{e.title || '—'}</span>
        <span className="cal-state">{STATE_LABELS[e.state] ?? e.state}</span>
      </button>
    </li>
  );
}

export function CalendarView() {
  const shows = useUi((s) => s.shows);
  const selectShow = useUi((s) => s.selectShow);
  const toast = useUi((s) => s.toast);
  const [offset, setOffset] = useState(0);
  const [entries, setEntries] = useState<CalendarEntry[] | null>(null);
  const now = Date.now();
  const week = weekOf(now, offset);
  // Episode states change as shows are read again: the week follows.
  const showsKey = shows.map((s) => `${s.tvmazeId}:${s.downloaded}:${s.grabbed}:${s.wanted}`).join();

  useEffect(() => {
    let live = true;
    const { from, to } = weekArgs(weekOf(Date.now(), offset));
    commands
      .getCalendar(from, to)
      .then((list) => live && setEntries(list))
      .catch((e) => {
        if (!live) return;
        setEntries([]);
        toast(errorMessage(e), 'bad');
      });
    return () => {
      live = false;
    };
  }, [offset, showsKey, toast]);

  const days = calendarDays(week, entries ?? [], now);
  const open = (e: CalendarEntry) => {
    const show = shows.find((s) => s.tvmazeId === e.showId);
    if (show) selectShow(show);
  };

  return (
    <section className="calendar" aria-label="Calendar">
      <div className="cal-head">
        <button className="icon-btn" aria-label="Previous week" title="Previous week" onClick={() => setOffset(offset - 1)}>
          <ChevronLeft size={16} />
        </button>
        <h3 aria-live="polite">{weekTitle(week)}</h3>
        <button className="icon-btn" aria-label="Next week" title="Next week" onClick={() => setOffset(offset + 1)}>
          <ChevronRight size={16} />
        </button>
        {offset !== 0 && (
          <button className="btn small" onClick={() => setOffset(0)}>
            This week
          </button>
        )}
        {entries == null && <Spinner size={14} />}
        <span className="grow" />
        <StateLegend />
      </div>
      <ol className="cal-week">
        {days.map((d) => (
          <li key={d.day} className={`cal-day ${d.today ? 'today' : ''}`} data-day={dayLabel(d.day)} aria-current={d.today ? 'date' : undefined}>
            <div className="cal-day-head">
              <span>{dayLabel(d.day)}</span>
              {d.today && <span className="today-mark">Today</span>}
            </div>
            {d.entries.length === 0 ? (
              <p className="cal-none">—</p>
            ) : (
              <ul>
                {d.entries.map((e) => (
                  <Entry key={e.tvmazeEpId} e={e} onOpen={() => open(e)} />
                ))}
              </ul>
            )}
          </li>
        ))}
      </ol>
      {entries != null && entries.length === 0 && <p className="quiet">Nothing airs this week from the shows you follow.</p>}
    </section>
  );
}
