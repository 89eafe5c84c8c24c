// The task runs of one run on its page: read a page at a time from the task-run list (newest
// first, by keyset cursor), each page shown in creation order with its timeline bars, so that a run
// of 30,000 task runs costs the page what one of 100 does. Live changes of the run's task runs
// change the rows shown in place; a new task run is read with the latest page, at most once a
// second.
import { useCallback, useEffect, useRef, useState } from 'preact/hooks';
import { ApiError, api, qs } from '../shared/api';
import { Cut, StateBadge, Traceback, fmtDuration, fmtTime, stateName, tracebackOf } from '../shared/ui';
import type { Run } from './runs';
import { stateType } from './runs';

export interface TaskRun {
  id: number;
  run_id?: number;
  name: string;
  task_key: string;
  dynamic_key: string;
  pass: number;
  state: unknown;
  failure_count?: number;
  start_time?: number | null;
  end_time?: number | null;
  total_run_time?: number | null;
  created_at: number;
  // Later passes of the run that handed back its result instead of running it (no row each).
  replays?: number;
}

interface TaskRunsPage {
  items: TaskRun[];
  next_cursor: number | null;
}

// Task runs a page. The list answers at most 500.
export const TASK_PAGE = 100;
// Live changes read the latest page again at most this often (milliseconds).
const REREAD_MS = 1000;
// Task runs the stream has brought, kept to put over an answer read before them (at most this many,
// the oldest dropped first).
const SEEN_MAX = 1000;

function details(state: unknown): Record<string, unknown> {
  const d = state && typeof state === 'object' ? (state as { details?: unknown }).details : undefined;
  return d && typeof d === 'object' && !Array.isArray(d) ? (d as Record<string, unknown>) : {};
}

function stamp(t: TaskRun): number {
  const s = t.state && typeof t.state === 'object' ? (t.state as { timestamp?: unknown }).timestamp : undefined;
  return typeof s === 'number' ? s : 0;
}

// What the attempts of a run or a task run are read from.
type Tried = Pick<Run, 'state' | 'failure_count' | 'start_time'>;

// How many attempts a run (or a task run) has made. Every failed attempt counts in
// `failure_count`: the one that left it waiting for its retry and the one that failed it for good
// as well. An attempt under way or ended otherwise (completed, cancelled, crashed, paused) adds
// itself; one that has not started, or waits for its next attempt, has made only its failed ones.
function attemptsOf(r: Tried): number {
  const failures = r.failure_count ?? 0;
  const type = stateType(r.state);
  if (type === 'Failed') return Math.max(failures, r.start_time ? 1 : 0);
  if (type === 'Scheduled' || type === 'Pending') return failures;
  return r.start_time || type === 'Running' ? failures + 1 : failures;
}

export function Attempts({ run }: { run: Tried }) {
  const n = attemptsOf(run);
  const failed = run.failure_count ?? 0;
  const d = details(run.state);
  const retryAt = typeof d.retry_at === 'number' ? d.retry_at : null;
  const waiting = stateType(run.state) === 'Scheduled' && retryAt !== null;
  return (
    <>
      {n}
      {failed > 0 && <span class="muted"> ({failed < n ? `${failed} failed` : n === 1 ? 'failed' : 'all failed'})</span>}
      {waiting && (
        <span class="muted">
          ; retry {String(d.retry ?? failed)}{d.retries !== undefined ? ` of ${String(d.retries)}` : ''} at {fmtTime(retryAt)}
        </span>
      )}
    </>
  );
}

// The traceback of a state, collapsed, or nothing when it has none.
export function traceback(state: unknown) {
  const tb = tracebackOf(details(state));
  return tb ? <Traceback text={tb} /> : null;
}

// A task run that handed back the result of an earlier run it retries (Completed/Replayed): it
// did not run, so it has no attempt, no bar and no duration of its own.
function replayed(t: TaskRun): boolean {
  return stateName(t.state) === 'Replayed';
}

// The passes of its run that handed back the task's result after it ran, in the words the run's
// summary counts its passes in.
function Replays({ run }: { run: TaskRun }) {
  const n = run.replays ?? 0;
  return n > 0 ? <span class="muted task-replays">; replayed in {n === 1 ? '1 later pass' : `${n.toLocaleString()} later passes`}</span> : null;
}

// How many passes the run's body has made, as far as these task runs tell: a task run made in pass
// p and replayed by r later passes means p + 1 + r of them. The newest task runs carry the highest
// pass and the replays of the passes since.
export function passesSeen(tasks: readonly TaskRun[]): number {
  let n = 0;
  for (const t of tasks) n = Math.max(n, (t.pass ?? 0) + 1 + (t.replays ?? 0));
  return n;
}

export interface TaskPages {
  items: TaskRun[];
  error: ApiError | null;
  loaded: boolean;
  // The page shown: 0 is the latest.
  index: number;
  older: (() => void) | null;
  newer: (() => void) | null;
  latest: () => void;
  state: string;
  setState: (s: string) => void;
  // A change of the run: the page is read again (at most once a second).
  reread: () => void;
  // One task run as the stream gives it.
  changed: (t: TaskRun) => void;
}

// The task runs of a run, a page at a time, newest page first. `cursors` holds the cursor of each
// page from the latest to the one shown, so that going back to a later page reads the same page.
export function useTaskPages(runId: number): TaskPages {
  const [cursors, setCursors] = useState<(number | null)[]>([null]);
  const [state, setStateFilter] = useState('');
  const [page, setPage] = useState<TaskRunsPage | null>(null);
  const [error, setError] = useState<ApiError | null>(null);
  const [tick, setTick] = useState(0);
  const seen = useRef(new Map<number, TaskRun>());
  const timer = useRef<number | null>(null);
  const lastRead = useRef(0);
  const cursor = cursors[cursors.length - 1];
  useEffect(() => {
    let live = true;
    lastRead.current = Date.now();
    api
      .get<TaskRunsPage>(`api/task-runs${qs({ run_id: runId, state_type: state, cursor, limit: TASK_PAGE })}`)
      .then((p) => {
        if (!live) return;
        // The page is shown in creation order; a row the stream has since changed shows that change.
        const items = [...(p.items ?? [])].reverse().map((t) => {
          const s = seen.current.get(t.id);
          return s && stamp(s) >= stamp(t) ? s : t;
        });
        setPage({ items, next_cursor: p.next_cursor ?? null });
        setError(null);
      })
      .catch((e: ApiError) => live && setError(e));
    return () => {
      live = false;
    };
  }, [runId, cursor, state, tick]);
  useEffect(
    () => () => {
      if (timer.current !== null) clearTimeout(timer.current);
    },
    [],
  );
  const reread = useCallback(() => {
    if (timer.current !== null) return;
    const wait = Math.max(0, lastRead.current + REREAD_MS - Date.now());
    timer.current = window.setTimeout(() => {
      timer.current = null;
      setTick((t) => t + 1);
    }, wait);
  }, []);
  const onLatest = cursors.length === 1;
  const changed = (t: TaskRun) => {
    const known = seen.current;
    known.delete(t.id);
    known.set(t.id, t);
    if (known.size > SEEN_MAX) known.delete(known.keys().next().value as number);
    const shown = page?.items.findIndex((x) => x.id === t.id) ?? -1;
    if (shown >= 0) {
      setPage((p) => (p ? { ...p, items: p.items.map((x) => (x.id === t.id && stamp(t) >= stamp(x) ? t : x)) } : p));
      // A task run that leaves the state the list is narrowed to leaves it at the next read.
      if (state && stateType(t.state) !== state) reread();
    } else if (onLatest) {
      // A task run newer than the page's (or one entering its state): the latest page again.
      const top = page?.items.length ? page.items[page.items.length - 1].id : 0;
      if (t.id > top || state) reread();
    }
  };
  return {
    items: page?.items ?? [],
    error,
    loaded: page !== null,
    index: cursors.length - 1,
    older: page?.next_cursor != null ? () => setCursors((c) => [...c, page.next_cursor]) : null,
    newer: cursors.length > 1 ? () => setCursors((c) => c.slice(0, -1)) : null,
    latest: () => setCursors([null]),
    state,
    setState: (s: string) => {
      setStateFilter(s);
      setCursors([null]);
    },
    reread,
    changed,
  };
}

// The count of the run's task runs, all or of one state type, from the run's own counts.
export function taskCount(run: Run, state: string): number {
  const counts = run.task_counts ?? {};
  if (state) return counts[state] ?? 0;
  return Object.values(counts).reduce((n, c) => n + (c ?? 0), 0);
}

// Where the page shown lies among the run's task runs: "101–200 of 30,000" counted in creation
// order (the latest page holds the last ones).
export function pageRange(total: number, index: number, shown: number): string {
  if (!shown) return `0 of ${total.toLocaleString()}`;
  const last = Math.max(shown, total - index * TASK_PAGE);
  const first = Math.max(1, last - shown + 1);
  return `${first.toLocaleString()}–${last.toLocaleString()} of ${Math.max(total, last).toLocaleString()}`;
}

// The page's rows with their bars drawn against the run's own span (its start to its end, or now),
// widened to any row outside it, so that bars keep their place from one page to the next.
export function Timeline({ tasks, run }: { tasks: TaskRun[]; run: Pick<Run, 'start_time' | 'end_time' | 'created_at'> }) {
  const now = Date.now() * 1000;
  const starts = tasks.map((t) => t.start_time ?? t.created_at);
  const ends = tasks.map((t) => t.end_time ?? now);
  let lo = run.start_time ?? Infinity;
  let hi = run.end_time ?? (run.start_time ? now : -Infinity);
  tasks.forEach((t, i) => {
    if (replayed(t)) return;
    lo = Math.min(lo, starts[i]);
    hi = Math.max(hi, ends[i]);
  });
  if (!Number.isFinite(lo)) lo = run.created_at;
  if (!(hi > lo)) hi = lo + 1;
  return (
    <table class="table" id="task-runs">
      <thead>
        <tr>
          <th>Task</th>
          <th>State</th>
          <th style={{ width: '45%' }}>Timeline</th>
          <th class="num">Attempts</th>
          <th class="num">Duration</th>
        </tr>
      </thead>
      <tbody>
        {tasks.map((t, i) => (
          <tr key={t.id} data-task={t.dynamic_key || t.name} data-task-run={t.id}>
            <td>
              <Cut text={t.name} width={40} />
              {t.dynamic_key && t.dynamic_key !== t.name && <span class="muted mono"> <Cut text={t.dynamic_key} width={40} /></span>}
              {t.pass > 0 && <span class="muted"> pass {t.pass}</span>}
              {traceback(t.state)}
            </td>
            <td><StateBadge state={stateName(t.state)} /></td>
            <td>
              {replayed(t) ? (
                <span class="muted task-replayed">replayed: the result of an earlier attempt, not run again</span>
              ) : (
                <div class="timeline">
                  <div class="timeline-bar" style={{ left: `${((starts[i] - lo) / (hi - lo)) * 100}%`, width: `${Math.max(0.5, ((ends[i] - starts[i]) / (hi - lo)) * 100)}%` }} />
                </div>
              )}
            </td>
            <td class="num task-attempts">
              {replayed(t) ? <span class="muted">replayed</span> : <Attempts run={t} />}
              <Replays run={t} />
            </td>
            <td class="num">{fmtDuration(t.total_run_time)}</td>
          </tr>
        ))}
      </tbody>
    </table>
  );
}

// The pager and the state filter over the run's task runs.
export function TaskPager({ pages, run }: { pages: TaskPages; run: Run }) {
  const counts = Object.entries(run.task_counts ?? {}).filter(([, n]) => n > 0);
  const total = taskCount(run, pages.state);
  return (
    <div class="row task-pager" id="task-pager">
      <select value={pages.state} onChange={(e) => pages.setState((e.target as HTMLSelectElement).value)} aria-label="Task state" id="task-state">
        <option value="">All states ({taskCount(run, '').toLocaleString()})</option>
        {counts.map(([s, n]) => (
          <option value={s}>{s} ({n.toLocaleString()})</option>
        ))}
        {pages.state && !counts.some(([s]) => s === pages.state) && <option value={pages.state}>{pages.state} (0)</option>}
      </select>
      <span class="muted" id="task-range">{pageRange(total, pages.index, pages.items.length)}</span>
      <span class="spacer" />
      {(pages.older || pages.newer) && (
        <>
          <button class="btn small" disabled={!pages.older} onClick={() => pages.older?.()} id="task-older">Earlier</button>
          <button class="btn small" disabled={!pages.newer} onClick={() => pages.newer?.()} id="task-newer">Later</button>
          <button class="btn small" disabled={!pages.newer} onClick={pages.latest} id="task-latest">Latest</button>
        </>
      )}
    </div>
  );
}
