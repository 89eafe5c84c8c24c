import { useEffect, useRef, useState } from 'preact/hooks';
import { ApiError, api } from '../shared/api';
import { missedChanges, useApi, useStream } from '../shared/hooks';
import { ListState, ListTable } from '../shared/list_state';
import { Badge, Card, Cut, Empty, ErrorBox, Json, Loading, Page, StateBadge, fmtAgo, fmtDuration, listOf } from '../shared/ui';
import { Link } from '../link';
import { navigate } from '../router';
import { SchemaFields, initialValues, readObject, schemaProps } from '../shared/schema';
import { Modal } from '../shared/modal';
import { Backfill, canBackfill } from '../shared/backfill';

export interface Flow {
  id: number;
  project: string;
  name: string;
  module: string;
  description?: string | null;
  tags: string[];
  group: string;
  parameter_schema: unknown;
  options: Record<string, unknown>;
  error?: string | null;
  last_seen_at: number;
  live: boolean;
  // Latest runs: [id, state type, state name, total run time].
  recent_runs?: RecentRun[];
  schedules?: Record<string, unknown>[];
  health?: { status: string; reasons: string[]; last_completed_at: number | null; deadline: number | null } | null;
  triggers?: string[];
  triggered_by?: string | null;
  upstreams?: string[];
  batch_key?: string | null;
}

// The form for starting a run, built from the flow's parameter schema.
export function RunForm({ flow, onClose }: { flow: Flow; onClose: () => void }) {
  const { props } = schemaProps(flow.parameter_schema);
  const [values, setValues] = useState(() => initialValues(flow.parameter_schema));
  const [error, setError] = useState('');
  const [busy, setBusy] = useState(false);
  const submit = async (e: Event) => {
    e.preventDefault();
    setError('');
    const read = readObject(flow.parameter_schema, values);
    if (read.error) {
      setError(read.error);
      return;
    }
    const parameters = read.value ?? {};
    setBusy(true);
    try {
      const res = await api.post<{ id: number }>(`api/flows/${flow.id}/runs`, { parameters });
      const id = res?.id;
      onClose();
      if (id) navigate(`/runs/${id}`);
    } catch (err) {
      setError((err as ApiError).message);
    } finally {
      setBusy(false);
    }
  };
  return (
    <Modal onClose={onClose}>
      <form onSubmit={submit} id="run-form">
        <h2 style={{ marginBottom: 4 }}>Run {flow.name}</h2>
        <p class="muted" style={{ marginTop: 0 }}>{flow.project}</p>
        {props.length === 0 && <p class="muted">This flow takes no parameters.</p>}
        <SchemaFields schema={flow.parameter_schema} values={values} onChange={setValues} />
        {error && <div class="error-box">{error}</div>}
        <div class="row">
          <button class="btn primary" type="submit" disabled={busy} id="run-submit">{busy ? 'Starting…' : 'Start run'}</button>
          <button class="btn" type="button" onClick={onClose}>Cancel</button>
        </div>
      </form>
    </Modal>
  );
}

type RecentRun = [number, string, string, number | null];

// A run still waiting for its first start: made ahead for a schedule's next fires, or in line.
// (A run waiting for its retry has run before.)
function waiting([, type, name]: RecentRun): boolean {
  return type === 'Pending' || (type === 'Scheduled' && name !== 'AwaitingRetry');
}

interface ListedRun {
  id: number;
  state: { type?: string; name?: string } | null;
  start_time?: number | null;
  total_run_time?: number | null;
}

const SHOWN = 10;
const PAGES = 5;

// The flow's latest runs without those that wait for their first start. A schedule makes its
// runs up to an hour ahead (up to 100 of them), so the server's ten newest runs can all be such
// runs; the flow's own runs are then read, newest first, until ten that started or ended are
// found (at most five pages of a hundred).
async function startedRuns(flowId: number): Promise<RecentRun[]> {
  const out: RecentRun[] = [];
  let cursor: number | null = null;
  for (let page = 0; page < PAGES && out.length < SHOWN; page++) {
    const res: { items: ListedRun[]; next_cursor: number | null } = await api.get(
      `api/runs?flow_id=${flowId}&limit=100${cursor === null ? '' : `&cursor=${cursor}`}`,
    );
    for (const r of res.items) {
      const run: RecentRun = [r.id, r.state?.type ?? 'Scheduled', r.state?.name ?? 'Scheduled', r.total_run_time ?? null];
      if (!(waiting(run) && !r.start_time)) out.push(run);
      if (out.length === SHOWN) break;
    }
    cursor = res.next_cursor;
    if (cursor === null) break;
  }
  return out;
}

// Recent runs per flow id, for the flows whose server list holds runs waiting for their first
// start; read again when that list changes. Until a read answers, the flow shows the server's
// list without the waiting runs (or the previous read).
function useRecentRuns(flows: Flow[]): (f: Flow) => RecentRun[] {
  const [read, setRead] = useState<Record<number, RecentRun[]>>({});
  const asked = useRef<Record<number, string>>({});
  const mounted = useRef(true);
  useEffect(() => () => {
    mounted.current = false;
  }, []);
  useEffect(() => {
    for (const f of flows) {
      const recent = f.recent_runs ?? [];
      if (!recent.some(waiting)) continue;
      const key = JSON.stringify(recent);
      if (asked.current[f.id] === key) continue;
      asked.current[f.id] = key;
      // Only the answer to the latest question about a flow is kept.
      const latest = () => mounted.current && asked.current[f.id] === key;
      startedRuns(f.id)
        .then((runs) => latest() && setRead((r) => ({ ...r, [f.id]: runs })))
        .catch(() => {
          if (latest()) delete asked.current[f.id];
        });
    }
  }, [flows]);
  return (f) => {
    const recent = f.recent_runs ?? [];
    if (!recent.some(waiting)) return recent;
    return read[f.id] ?? recent.filter((r) => !waiting(r));
  };
}

function HealthBadge({ health }: { health: Flow['health'] }) {
  if (!health) return <span class="muted">—</span>;
  const s = health.status;
  const tone = s === 'PASS' ? 'ok' : s === 'WARN' ? 'warn' : s === 'FAIL' ? 'bad' : 'mute';
  const reasons = health.reasons;
  return (
    <span title={reasons.join('\n')}>
      <Badge tone={tone}>{s || '?'}</Badge>
      {reasons.length > 0 && <span class="muted" style={{ marginLeft: 6, fontSize: 12 }}>{reasons[0]}</span>}
    </span>
  );
}

function PauseButton({ flow, onDone }: { flow: Flow; onDone: () => void }) {
  const paused = (flow.schedules ?? []).length > 0 && (flow.schedules ?? []).every((s) => s.active === false);
  const [busy, setBusy] = useState(false);
  if (!(flow.schedules ?? []).length) return null;
  const go = async () => {
    setBusy(true);
    try {
      await api.post(`api/flows/${flow.id}/${paused ? 'resume' : 'pause'}`);
    } catch (e) {
      alert((e as Error).message);
    }
    setBusy(false);
    onDone();
  };
  return <button class="btn small" onClick={go} disabled={busy}>{paused ? 'Resume' : 'Pause'}</button>;
}

export function Flows() {
  const flows = useApi<Flow[]>('api/flows');
  const [running, setRunning] = useState<Flow | null>(null);
  const [backfill, setBackfill] = useState<Flow | null>(null);
  useStream((kind) => {
    if (kind === 'flow.registered' || kind === 'run.updated' || missedChanges(kind)) flows.reload();
  });
  const list = listOf<Flow>(flows.data, 'flows');
  const recentOf = useRecentRuns(list);
  return (
    <Page title="Flows" sub="Every registered flow, its health and its latest runs.">
      <ListState
        error={flows.error}
        what="Flows"
        retry={flows.reload}
        loading={!flows.data}
        items={list}
        empty={<Empty title="No flows registered yet">Serve a directory with flows and they appear here.</Empty>}
      >
        <ListTable
          id="flows-table"
          head={
            <tr>
              <th>Flow</th>
              <th>Project</th>
              <th>Health</th>
              <th>Recent runs</th>
              <th>Schedules</th>
              <th />
            </tr>
          }
        >
          {list.map((f) => (
            <tr key={f.id} data-flow={f.name} data-flow-id={f.id}>
              <td>
                <Link to={`/flows/${f.id}`}><Cut text={f.name} /></Link>
                {!f.live && <Badge tone="mute">not served</Badge>}
                {f.error && <div class="muted wrap-any" style={{ color: 'var(--bad)' }}>{f.error}</div>}
                {f.description && <div class="muted wrap-any">{f.description}</div>}
              </td>
              <td><Cut text={f.project} width={24} /></td>
              <td><HealthBadge health={f.health} /></td>
              <td>
                <div class="row" style={{ gap: 3 }}>
                  {recentOf(f).slice(0, SHOWN).map(([id, type, name, dur]) => (
                    <Link to={`/runs/${id}`} key={id}>
                      <span title={`${name} ${fmtDuration(dur)}`}><StateBadge state={type} /></span>
                    </Link>
                  ))}
                  {recentOf(f).length === 0 && <span class="muted">none yet</span>}
                </div>
              </td>
              <td>{(f.schedules ?? []).length || <span class="muted">—</span>}</td>
              <td class="num">
                <div class="row" style={{ justifyContent: 'flex-end' }}>
                  <PauseButton flow={f} onDone={flows.reload} />
                  {canBackfill(f) && <button class="btn small backfill-open" onClick={() => setBackfill(f)}>Backfill</button>}
                  <button class="btn small primary run-now" onClick={() => setRunning(f)} disabled={!f.live}>Run now</button>
                </div>
              </td>
            </tr>
          ))}
        </ListTable>
      </ListState>
      {running && <RunForm flow={running} onClose={() => setRunning(null)} />}
      {backfill && <Backfill flow={backfill} onClose={() => setBackfill(null)} />}
    </Page>
  );
}

export function FlowDetail({ id }: { id: number }) {
  const flow = useApi<Flow>(`api/flows/${id}`);
  const [running, setRunning] = useState(false);
  const [backfilling, setBackfilling] = useState(false);
  if (flow.error) return <Page title="Flow"><ErrorBox error={flow.error} what="The flow" retry={flow.reload} /></Page>;
  if (!flow.data) return <Page title="Flow"><Loading /></Page>;
  const f = flow.data;
  return (
    <Page
      title={f.name}
      sub={`${f.project} · ${f.module} · last seen ${fmtAgo(f.last_seen_at)}`}
      actions={
        <>
          <Link to={`/runs?flow_id=${f.id}`} class="btn">Runs</Link>
          {canBackfill(f) && <button class="btn backfill-open" onClick={() => setBackfilling(true)}>Backfill</button>}
          <button class="btn primary" onClick={() => setRunning(true)} disabled={!f.live}>Run now</button>
        </>
      }
    >
      <div class="grid cols-2">
        <Card title="Health"><HealthBadge health={f.health} /></Card>
        <Card title="Dependencies">
          <dl class="kv">
            <dt>Runs after</dt>
            <dd>{(f.upstreams ?? []).join(', ') || '—'}</dd>
            <dt>Triggers</dt>
            <dd>{(f.triggers ?? []).join(', ') || '—'}</dd>
          </dl>
        </Card>
      </div>
      <Card title="Parameters"><Json value={f.parameter_schema} /></Card>
      <Card title="Options"><Json value={f.options} /></Card>
      {running && <RunForm flow={f} onClose={() => setRunning(false)} />}
      {backfilling && <Backfill flow={f} onClose={() => setBackfilling(false)} />}
    </Page>
  );
}
