import { useCallback, useEffect, useRef, useState } from 'preact/hooks';
import { ApiError, api, qs } from '../shared/api';
import { missedChanges, useApi, useStream } from '../shared/hooks';
import { ListState, ListTable } from '../shared/list_state';
import { Card, Empty, ErrorBox, Json, Loading, Page, StateBadge, Traceback, fmtDuration, fmtTime, listOf, stateName, tracebackOf } from '../shared/ui';
import { Link } from '../link';
import { navigate } from '../router';
import type { Run } from './runs';
import { stateType } from './runs';
import { TaskGraph } from './run_graph';
import { Attempts, TaskPager, Timeline, passesSeen, taskCount, traceback, useTaskPages } from './run_tasks';
import type { TaskRun } from './run_tasks';
import { ComparePicker } from './compare';
import { ArtifactList } from '../shared/artifacts';
import type { Artifact } from '../shared/artifacts';
import { Field, SchemaFields, initialText, initialValues, isObjectSchema, missingFields, readObject, readValue, showsNothing } from '../shared/schema';
import type { SchemaProp } from '../shared/schema';

interface LogLine {
  id: number;
  task_run_id?: number | null;
  level: string | number;
  logger: string;
  timestamp: number;
  message: string;
}
interface Event {
  id: number;
  name: string;
  occurred: number;
  payload?: Record<string, unknown>;
}

const TERMINAL = new Set(['Completed', 'Failed', 'Crashed', 'Cancelled']);
const LEVELS = ['DEBUG', 'INFO', 'WARNING', 'ERROR'];

// A log level as stored: a Python level number (10, 20, ...) or its name.
function levelName(level: unknown): string {
  if (typeof level === 'number') {
    if (level >= 50) return 'CRITICAL';
    if (level >= 40) return 'ERROR';
    if (level >= 30) return 'WARNING';
    if (level >= 20) return 'INFO';
    return 'DEBUG';
  }
  return String(level ?? '').toUpperCase();
}

// What an event of the run says: its message, and a failure's traceback, at the top of the payload
// or in its details. Either may be missing (events recorded before failures kept them have neither).
function eventText(payload: unknown): { message: string; traceback: string | null } {
  const p = payload && typeof payload === 'object' ? (payload as Record<string, unknown>) : {};
  const message = typeof p.message === 'string' ? p.message : '';
  return { message, traceback: tracebackOf(p) ?? tracebackOf(p.details) };
}

// The log panel holds a window of at most LOG_WINDOW lines, in memory and in the DOM. The logs API
// pages forward only (`after` an id), so the panel walks the run's lines from the first in reads of
// LOG_READ, keeping the window it shows and the cursor before every LOG_STEP-th line (one number a
// step): Earlier and Later read from the nearest cursor, Latest from the last window's. At the
// latest window the lines announced live are read and shown at its end, the oldest dropped.
const LOG_WINDOW = 3000;
const LOG_STEP = 1000;
const LOG_READ = 5000;

interface LogWindow {
  lines: LogLine[];
  start: number; // the index of the first line shown among the run's lines (at the level chosen)
  latest: boolean;
}

function Logs({ runId, live }: { runId: number; live: boolean }) {
  const [view, setView] = useState<LogWindow>({ lines: [], start: 0, latest: true });
  const [level, setLevel] = useState('');
  const [count, setCount] = useState(0);
  const [error, setError] = useState<ApiError | null>(null);
  const [loaded, setLoaded] = useState(false);
  const [busy, setBusy] = useState(false);
  // What the walk has learnt: the cursor before every LOG_STEP-th line, how many lines it has
  // passed and the id of the last of them; `shown` mirrors the window for the reads.
  const walk = useRef({ marks: [0], count: 0, lastId: 0, level: '' });
  const shown = useRef<LogWindow>(view);
  // Reads run one at a time, in order; a live read already waiting is not queued twice.
  const queue = useRef<Promise<void>>(Promise.resolve());
  const liveQueued = useRef(false);
  const show = (w: LogWindow) => {
    shown.current = w;
    setView(w);
  };

  // Reads the lines from index `from` (a multiple of LOG_STEP, or the walk's end) after `cursor`,
  // returning those of index in [lo, hi) (at most the last LOG_WINDOW of them) and where it stopped.
  const read = async (from: number, cursor: number, lo: number, hi: number) => {
    const w = walk.current;
    const lvl = w.level;
    let i = from;
    let got: LogLine[] = [];
    for (;;) {
      const res = await api.get<unknown>(`api/runs/${runId}/logs${qs({ after: cursor || undefined, limit: LOG_READ, level: lvl || undefined })}`);
      if (walk.current !== w) throw new Error('stale');
      const page = listOf<LogLine>(res, 'logs', 'lines');
      for (const l of page) {
        if (i % LOG_STEP === 0 && i / LOG_STEP === w.marks.length) w.marks.push(cursor);
        if (i >= lo && i < hi) {
          got.push(l);
          if (got.length > 2 * LOG_WINDOW) got = got.slice(-LOG_WINDOW);
        }
        cursor = l.id;
        i++;
        if (i >= hi) break;
      }
      if (i > w.count) {
        w.count = i;
        w.lastId = cursor;
      }
      const more = !!res && typeof res === 'object' && (res as { next_cursor?: unknown }).next_cursor != null;
      if (i >= hi || !more || !page.length) break;
    }
    got = got.slice(-LOG_WINDOW);
    return { got, end: i };
  };
  const markBefore = (index: number) => Math.min(Math.floor(index / LOG_STEP), walk.current.marks.length - 1);

  const enqueue = (task: () => Promise<void>) => {
    queue.current = queue.current.then(async () => {
      try {
        await task();
        setError(null);
      } catch (e) {
        if ((e as Error).message !== 'stale') setError(e as ApiError);
      } finally {
        setLoaded(true);
        setCount(walk.current.count);
      }
    });
    return queue.current;
  };
  // The last LOG_WINDOW lines: read from the cursor before them to the run's last line.
  const latest = () =>
    enqueue(async () => {
      const w = walk.current;
      const k = markBefore(Math.max(0, w.count - LOG_WINDOW));
      const { got, end } = await read(k * LOG_STEP, w.marks[k], 0, Infinity);
      show({ lines: got, start: end - got.length, latest: true });
    });
  // The lines that came after the latest window, at its end; the oldest go beyond LOG_WINDOW.
  const follow = () => {
    if (liveQueued.current) return;
    liveQueued.current = true;
    enqueue(async () => {
      liveQueued.current = false;
      const now = shown.current;
      if (!now.latest) return;
      const w = walk.current;
      const { got } = await read(w.count, w.lastId, w.count, Infinity);
      if (!got.length) return;
      const lines = [...now.lines, ...got];
      const drop = Math.max(0, lines.length - LOG_WINDOW);
      show({ lines: drop ? lines.slice(drop) : lines, start: now.start + drop, latest: true });
    });
  };
  // The window of lines [lo, lo + LOG_WINDOW), read from the cursor before it.
  const windowAt = (lo: number) =>
    enqueue(async () => {
      const k = markBefore(lo);
      const { got } = await read(k * LOG_STEP, walk.current.marks[k], lo, lo + LOG_WINDOW);
      show({ lines: got, start: lo, latest: false });
    });
  const move = async (what: () => Promise<void>) => {
    setBusy(true);
    await what();
    setBusy(false);
  };
  const earlier = () => move(() => windowAt(Math.max(0, shown.current.start - LOG_WINDOW)));
  const later = () => {
    const next = shown.current.start + shown.current.lines.length;
    return move(() => (next + LOG_WINDOW >= walk.current.count ? latest() : windowAt(next)));
  };
  // A level chosen is read from the server (the window holds that level's lines): the walk starts over.
  const restart = (lvl: string) => {
    walk.current = { marks: [0], count: 0, lastId: 0, level: lvl };
    show({ lines: [], start: 0, latest: true });
    setLoaded(false);
    return latest();
  };
  useEffect(() => {
    restart(level);
  }, [runId]);
  // Lines stored with the run's last change may be announced after it: read once more as the run ends.
  const wasLive = useRef(live);
  useEffect(() => {
    if (wasLive.current && !live) follow();
    wasLive.current = live;
  }, [live]);
  useStream((kind, data) => {
    if (kind === 'log.appended' && live) {
      const d = data as { run_id?: number } | null;
      if (!d || d.run_id === undefined || d.run_id === runId) follow();
    } else if (missedChanges(kind) && live) {
      follow();
    }
  });
  const { lines, start } = view;
  const paged = start > 0 || count > lines.length;
  return (
    <Card
      title="Logs"
      actions={
        <select
          value={level}
          onChange={(e) => {
            const lvl = (e.target as HTMLSelectElement).value;
            setLevel(lvl);
            move(() => restart(lvl));
          }}
          aria-label="Level"
          id="log-level"
        >
          <option value="">All levels</option>
          {LEVELS.map((l) => (
            <option value={l}>{l} and above</option>
          ))}
        </select>
      }
    >
      {paged && (
        <div class="row task-pager" id="log-pager">
          <span class="muted" id="log-range">
            Lines {lines.length ? `${(start + 1).toLocaleString()}–${(start + lines.length).toLocaleString()}` : '—'} of {count.toLocaleString()}
            {!view.latest && live ? ' so far' : ''}
          </span>
          <span class="spacer" />
          <button class="btn small" id="log-older" disabled={busy || start === 0} onClick={earlier}>Earlier</button>
          <button class="btn small" id="log-newer" disabled={busy || view.latest} onClick={later}>Later</button>
          <button class="btn small" id="log-latest" disabled={busy || view.latest} onClick={() => move(latest)}>Latest</button>
        </div>
      )}
      <ListState
        error={error}
        what="Logs"
        retry={() => move(() => (shown.current.latest ? latest() : windowAt(shown.current.start)))}
        loading={!loaded}
        items={lines}
        empty={<div class="muted">No log lines{level ? ' at this level' : ''}.</div>}
      >
        <div class="logs" id="run-logs">
          {lines.map((l) => (
            <div class={`line lvl-${levelName(l.level)}`} key={l.id}>
              <span class="muted">{new Date(l.timestamp / 1000).toLocaleTimeString(undefined, { hour12: false })}</span>
              <span>{levelName(l.level)}</span>
              <span>{l.message}</span>
            </div>
          ))}
        </div>
      </ListState>
    </Card>
  );
}

function History({ runId, tick }: { runId: number; tick: number }) {
  const events = useApi<unknown>(`api/events${qs({ run_id: runId, limit: 100 })}`);
  useEffect(() => events.reload(), [tick]);
  const list = listOf<Event>(events.data, 'events').filter((e) => e.name.startsWith('run.'));
  return (
    <Card title="State history">
      <ListState
        error={events.error}
        what="The state history"
        loading={!events.data}
        items={list}
        empty={<div class="muted">No state changes recorded.</div>}
      >
        <ListTable frame="none">
          {[...list].sort((a, b) => a.id - b.id).map((e) => {
            const said = eventText(e.payload);
            return (
              <tr key={e.id} data-event={e.name}>
                <td>{fmtTime(e.occurred)}</td>
                <td>{e.name}</td>
                <td>
                  <span class="muted">{said.message}</span>
                  {said.traceback && <Traceback text={said.traceback} />}
                </td>
              </tr>
            );
          })}
        </ListTable>
      </ListState>
    </Card>
  );
}

interface RunInput {
  // `fields`: the names of the schema's properties in the order the flow gave them.
  pending: { index: number; prompt: string | null; schema: unknown; fields?: string[] | null } | null;
}

// The states of a run that waits for a time, an event or a target rather than an answer: the
// banner wakes it early instead of asking for input.
const TIMED_WAITS = new Set(['Sleeping', 'AwaitingEvent', 'AwaitingTarget']);

// The banner of a paused run: the question it waits on and the form for its answer, made from the
// schema the run gave (its fields in the schema's order; a required field that shows no value
// holds the answer back, and says so beside the button), or a text field for a question without
// one (an empty field resumes with no input); a run that waits for a time, an event or a target
// is woken now. A refused answer shows the server's reason.
function PausedBanner({ runId, name, message, onResumed }: { runId: number; name: string; message: string; onResumed: () => void }) {
  const timed = TIMED_WAITS.has(name);
  const input = useApi<RunInput>(`api/runs/${runId}/input`);
  const pending = input.data?.pending ?? null;
  const schema = pending?.schema ?? null;
  const objectForm = isObjectSchema(schema);
  const single: SchemaProp | null = !objectForm && schema && typeof schema === 'object' ? (schema as SchemaProp) : null;
  const order = pending?.fields;
  const [values, setValues] = useState<Record<string, string>>({});
  const [text, setText] = useState('');
  const [error, setError] = useState('');
  const [busy, setBusy] = useState(false);
  useEffect(() => {
    if (objectForm) setValues(initialValues(schema));
    else if (single) setText(initialText(single));
  }, [input.data]);
  const missing = objectForm ? missingFields(schema, values, order) : single && showsNothing(single, text) ? [single.title || 'the answer'] : [];
  const submit = async (e: { preventDefault(): void }) => {
    e.preventDefault();
    setError('');
    if (missing.length) return setError(`Needs a value first: ${missing.join(', ')}`);
    let value: unknown = null;
    if (objectForm) {
      const r = readObject(schema, values, order);
      if (r.error) return setError(r.error);
      value = r.value;
    } else if (single) {
      const r = readValue(single, text, single.title || 'Input');
      if (r.error) return setError(r.error);
      value = r.value;
    } else if (timed) {
      value = { woke: true, early: true };
    } else if (text !== '') {
      value = text;
    }
    setBusy(true);
    try {
      await api.post(`api/runs/${runId}/resume`, { input: value });
      onResumed();
    } catch (err) {
      setError((err as ApiError).message);
    } finally {
      setBusy(false);
    }
  };
  const prompt = pending?.prompt;
  return (
    <div class="banner info paused" role="status" id="paused-banner">
      <form onSubmit={submit} id="resume-form" style={{ width: '100%' }}>
        <div style={{ marginBottom: objectForm || single ? 10 : 0 }} class="row">
          <div>
            <strong>This run is paused</strong>
            {prompt ? `: ${prompt}` : message ? `: ${message}` : '.'}
          </div>
          <span class="spacer" />
          {timed && (
            <button class="btn primary" type="submit" disabled={busy} id="wake-now">
              {busy ? 'Waking…' : 'Wake now'}
            </button>
          )}
          {!(objectForm || single || timed) && (
            <>
              <input
                name="answer"
                placeholder="Answer (optional)"
                aria-label="Answer"
                value={text}
                onInput={(e) => setText((e.target as HTMLInputElement).value)}
              />
              <button class="btn primary" type="submit" disabled={busy || !input.data}>Resume</button>
            </>
          )}
        </div>
        {input.error && input.error.status !== 501 && <div class="error-box">{input.error.message}</div>}
        {(objectForm || single) && (
          <div class="resume-fields">
            {objectForm ? (
              <SchemaFields schema={schema} order={order} values={values} onChange={setValues} />
            ) : (
              <Field name="input" prop={single!} required={true} value={text} onChange={setText} />
            )}
            <div class="row">
              <button class="btn primary" type="submit" disabled={busy || missing.length > 0} id="resume-submit">{busy ? 'Resuming…' : 'Resume with this input'}</button>
              {missing.length > 0 && <span class="muted" id="resume-missing">Needs a value first: {missing.join(', ')}</span>}
            </div>
          </div>
        )}
        {error && <div class="error-box" style={{ marginTop: 10, marginBottom: 0 }}>{error}</div>}
      </form>
    </div>
  );
}

// The run's artifacts, ARTIFACT_PAGE at a time from the artifact list (newest first, a cursor to
// the older ones), shown oldest first: the page opens on the latest ones and goes back with Earlier.
const ARTIFACT_PAGE = 50;

function Artifacts({ runId, tick, tasks }: { runId: number; tick: number; tasks: TaskRun[] }) {
  // The cursors of the pages shown before this one (Later goes back to the last of them); null: the latest.
  const [cursor, setCursor] = useState<number | null>(null);
  const [newer, setNewer] = useState<(number | null)[]>([]);
  const list = useApi<{ items?: Artifact[]; next_cursor?: number | null }>(
    `api/artifacts${qs({ run_id: runId, limit: ARTIFACT_PAGE, after: cursor ?? undefined })}`,
  );
  useEffect(() => {
    if (tick) list.reload();
  }, [tick]);
  useStream((kind, data) => {
    if (kind === 'artifact.updated' && (data as { run_id?: number } | null)?.run_id === runId) list.reload();
  });
  const items = [...listOf<Artifact>(list.data, 'items')].sort((a, b) => a.id - b.id);
  const older = list.data?.next_cursor ?? null;
  // The tasks of artifacts whose task run is not on the task list's page are read one by one, each
  // once (the names of the tasks shown are known).
  const [read, setRead] = useState(new Map<number, string>());
  const asked = useRef(new Set<number>());
  const names = new Map(read);
  for (const t of tasks) names.set(t.id, t.name);
  useEffect(() => {
    const missing = [...new Set(items.map((a) => a.task_run_id ?? 0))].filter((t) => t > 0 && !names.has(t) && !asked.current.has(t));
    for (const t of missing) {
      asked.current.add(t);
      api
        .get<TaskRun>(`api/task-runs/${t}`)
        .then((tr) => setRead((m) => new Map(m).set(t, tr.name)))
        .catch(() => undefined);
    }
  }, [list.data, tasks]);
  const paged = older !== null || cursor !== null;
  return (
    <Card
      title="Artifacts"
      actions={
        paged ? (
          <div class="row" id="artifact-pager">
            <button class="btn small" id="artifact-older" disabled={older === null} onClick={() => {
              setNewer((n) => [...n, cursor]);
              setCursor(older);
            }}>Earlier</button>
            <button class="btn small" id="artifact-newer" disabled={cursor === null} onClick={() => {
              setCursor(newer[newer.length - 1] ?? null);
              setNewer((n) => n.slice(0, -1));
            }}>Later</button>
            <button class="btn small" id="artifact-latest" disabled={cursor === null} onClick={() => {
              setNewer([]);
              setCursor(null);
            }}>Latest</button>
          </div>
        ) : undefined
      }
    >
      <ListState
        error={list.error}
        what="Artifacts"
        retry={list.reload}
        loading={!list.data}
        items={items}
        empty={<div class="muted">This run has no artifacts.</div>}
      >
        <ArtifactList artifacts={items} taskNames={names} />
      </ListState>
    </Card>
  );
}

// `fn` called at most once every `ms` milliseconds however often the result is called: a call
// within the wait is made once at its end.
function useThrottled(fn: () => void, ms: number): () => void {
  const ref = useRef(fn);
  ref.current = fn;
  const timer = useRef<number | null>(null);
  const last = useRef(0);
  useEffect(
    () => () => {
      if (timer.current !== null) clearTimeout(timer.current);
    },
    [],
  );
  return useCallback(() => {
    if (timer.current !== null) return;
    timer.current = window.setTimeout(() => {
      timer.current = null;
      last.current = Date.now();
      ref.current();
    }, Math.max(0, last.current + ms - Date.now()));
  }, [ms]);
}

export function RunDetail({ id }: { id: number }) {
  const run = useApi<Run>(`api/runs/${id}`);
  const pages = useTaskPages(id);
  const passesOf = useRef(0);
  const [current, setCurrent] = useState<Run | undefined>(undefined);
  const [tick, setTick] = useState(0);
  const [busy, setBusy] = useState('');
  const [actionError, setActionError] = useState('');
  const [view, setView] = useState<'timeline' | 'graph'>('timeline');
  const [taskTick, setTaskTick] = useState(0);
  const tasksChanged = useThrottled(() => {
    run.reload();
    setTaskTick((t) => t + 1);
  }, 1000);
  const [comparing, setComparing] = useState(false);
  const acting = useRef(false);
  useEffect(() => setCurrent(run.data), [run.data]);
  useStream((kind, data) => {
    const d = data as { id?: number; run_id?: number } | null;
    if (kind === 'run.updated' && d && d.id === id) {
      setCurrent((prev) => ({ ...(prev as Run), ...(d as Run) }));
      setTick((t) => t + 1);
      // The run is read again too: an answer to the first read still on its way may predate this
      // change, and would otherwise replace it when it lands (the later read drops the earlier).
      run.reload();
      pages.reread();
    } else if (missedChanges(kind)) {
      // Changes made before the stream (re)connected did not come through it: the run and its tasks
      // are read again, and with `tick` the state history, the artifacts and the graph.
      run.reload();
      pages.reread();
      setTick((t) => t + 1);
    } else if (kind === 'task_run.updated' && d && d.run_id === id) {
      // The row shown changes in place; the run's task counts and the graph follow at most once a
      // second, however many task runs change.
      pages.changed(d as TaskRun);
      tasksChanged();
    }
  });
  if (run.error) return <Page title={`Run #${id}`}><ErrorBox error={run.error} what="The run" retry={run.reload} /></Page>;
  if (!current) return <Page title={`Run #${id}`}><Loading /></Page>;
  const r = current;
  const type = stateType(r.state);
  const terminal = TERMINAL.has(type);
  // One action at a time: a second click while one is on its way (before the buttons show it)
  // does nothing.
  const act = async <T,>(what: string, fn: () => Promise<T>, after?: (result: T) => void) => {
    if (acting.current) return;
    acting.current = true;
    setBusy(what);
    setActionError('');
    try {
      const result = await fn();
      after ? after(result) : run.reload();
    } catch (e) {
      setActionError((e as Error).message);
    } finally {
      acting.current = false;
      setBusy('');
    }
  };
  // A retry is a new run: its page is opened.
  const retry = () =>
    act('retry', () => api.post<{ run?: { id?: number } }>(`api/runs/${id}/retry`), (res) => {
      const next = res?.run?.id;
      if (typeof next === 'number') navigate(`/runs/${next}`);
      else run.reload();
    });
  const stateObj = (r.state && typeof r.state === 'object' ? r.state : {}) as Record<string, unknown>;
  const taskList = pages.items;
  // The most passes any page read has told of (a page of older task runs may tell fewer).
  const seenPasses = passesSeen(taskList);
  passesOf.current = Math.max(passesOf.current, seenPasses);
  const passes = passesOf.current;
  return (
    <Page
      title={r.name || `Run #${r.id}`}
      sub={
        <span>
          <Link to={`/flows/${r.flow_id}`}>{r.flow_name}</Link> · {r.project} · #{r.id} · created by {r.created_by}
        </span>
      }
      actions={
        <>
          <button class="btn" onClick={() => setComparing(true)} id="compare-open">Compare</button>
          {!terminal && <button class="btn" disabled={!!busy} onClick={() => act('cancel', () => api.post(`api/runs/${id}/cancel`))}>Cancel</button>}
          {terminal && (
            <button class="btn" id="run-retry" disabled={!!busy} onClick={retry}>{busy === 'retry' ? 'Retrying…' : 'Retry'}</button>
          )}
          <button
            class="btn danger"
            disabled={!!busy}
            onClick={() => confirm('Delete this run and its history?') && act('delete', () => api.del(`api/runs/${id}`), () => navigate('/runs'))}
          >
            Delete
          </button>
        </>
      }
    >
      {type === 'Paused' && (
        <PausedBanner
          key={String((stateObj as { timestamp?: unknown }).timestamp ?? '')}
          runId={id}
          name={String(stateObj.name ?? '')}
          message={String(stateObj.message ?? '')}
          onResumed={() => {
            run.reload();
            setTick((t) => t + 1);
          }}
        />
      )}
      {actionError && <div class="error-box">{actionError}</div>}
      <div class="grid cols-2">
        <Card title="Run">
          <dl class="kv" id="run-summary">
            <dt>State</dt>
            <dd id="run-state">
              <StateBadge state={stateName(r.state)} /> {stateObj.message ? <span class="muted">{String(stateObj.message)}</span> : null}
              {traceback(r.state)}
            </dd>
            <dt>Created</dt>
            <dd>{fmtTime(r.created_at)}</dd>
            <dt>Started</dt>
            <dd>{fmtTime(r.start_time)}</dd>
            <dt>Ended</dt>
            <dd>{fmtTime(r.end_time)}</dd>
            <dt>Duration</dt>
            <dd>{fmtDuration(r.total_run_time)}</dd>
            <dt>Attempts</dt>
            <dd id="run-attempts"><Attempts run={r} /></dd>
            {passes > 1 && (
              <>
                <dt>Passes</dt>
                <dd id="run-passes">
                  {passes.toLocaleString()} <span class="muted">(its body ran again after a pause or a retry, handing back the tasks it had completed)</span>
                </dd>
              </>
            )}
            {r.parent_run_id ? (
              <>
                <dt>Parent</dt>
                <dd>
                  <Link to={`/runs/${r.parent_run_id}`}>#{r.parent_run_id}</Link>
                  {r.attempt > 0 && <span class="muted"> (rerun {r.attempt})</span>}
                </dd>
              </>
            ) : null}
            <dt>Tags</dt>
            <dd>{r.tags?.length ? r.tags.join(', ') : '—'}</dd>
          </dl>
        </Card>
        <Card title="Parameters">
          {Object.keys(r.parameters ?? {}).length === 0 ? <div class="muted">No parameters.</div> : <Json value={r.parameters} />}
        </Card>
      </div>
      <Card
        title="Task runs"
        actions={
          <div class="seg" role="tablist">
            <button class={view === 'timeline' ? 'active' : ''} onClick={() => setView('timeline')} role="tab">Timeline</button>
            <button class={view === 'graph' ? 'active' : ''} onClick={() => setView('graph')} role="tab" id="graph-tab">Graph</button>
          </div>
        }
      >
        {view === 'graph' ? (
          <TaskGraph runId={id} tick={tick + taskTick} />
        ) : (
          <>
            {taskCount(r, '') > 0 && <TaskPager pages={pages} run={r} />}
            <ListState
              error={pages.error}
              what="Task runs"
              retry={pages.reread}
              loading={!pages.loaded}
              items={taskList}
              empty={
                pages.state ? (
                  <div class="muted">No task run of this run is {pages.state} now.</div>
                ) : (
                  <Empty title="No task runs">{terminal ? 'This run ran no tasks.' : 'Tasks appear here as the run reaches them.'}</Empty>
                )
              }
            >
              <div class="flush"><Timeline tasks={taskList} run={r} /></div>
            </ListState>
          </>
        )}
      </Card>
      <Artifacts runId={id} tick={tick} tasks={taskList} />
      <Logs runId={id} live={!terminal} />
      <History runId={id} tick={tick} />
      {comparing && <ComparePicker run={r} onClose={() => setComparing(false)} />}
    </Page>
  );
}
