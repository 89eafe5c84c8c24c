import { useEffect, useRef, useState } from 'preact/hooks';
import uPlot from 'uplot';
import 'uplot/dist/uPlot.min.css';
import { api } from '../shared/api';
import { missedChanges, useApi, useStream } from '../shared/hooks';
import { ListState } from '../shared/list_state';
import type { Loaded } from '../shared/hooks';
import { Badge, Card, ErrorBox, Loading, Page, fmtAgo, fmtTime, listOf } from '../shared/ui';
import { Link } from '../link';
import type { Flow } from './flows';

interface Counts {
  runs: Record<string, number>;
  flows: Record<string, Record<string, number>>;
  task_runs: Record<string, number>;
  active: number;
}
interface ServerInfo {
  version: string;
  pid: number;
  started_at: number;
  url: string;
  title: string;
  served_dir?: string | null;
  engines: EngineInfo[];
  queued: number;
  auth: boolean;
  exposed: boolean;
  paused?: { since?: number; reason?: string | null; until?: number | null } | null;
}
interface EngineInfo {
  current_run?: number | null;
  exit_requested?: boolean;
}

// The server's engines by what they do: busy ones execute a run, idle ones wait for work. An
// engine asked to exit that holds no run is on its way out and counts as neither.
function engineCounts(engines: EngineInfo[]): { busy: number; idle: number } {
  let busy = 0;
  let idle = 0;
  for (const e of engines) {
    if (e.current_run !== null && e.current_run !== undefined) busy++;
    else if (!e.exit_requested) idle++;
  }
  return { busy, idle };
}

// The flows that carry an error (a module that does not import, an engine that could not start).
function flowsInError(data: unknown): Flow[] {
  return listOf<Flow>(data, 'flows').filter((f) => f.error);
}

// The server answers and no flow is in error: "healthy". A flow in error is named here, as the
// liveness check alone would call the server healthy while those flows cannot run.
function HealthState({ health, flows }: { health: Loaded<{ ok: boolean }>; flows: Loaded<Flow[]> }) {
  if (health.error) return <Badge tone="bad">unreachable</Badge>;
  if (!health.data?.ok || (!flows.data && !flows.error)) return <>…</>;
  if (flows.error) return <Badge tone="warn">flows could not be read</Badge>;
  const n = flowsInError(flows.data).length;
  if (n === 0) return <Badge tone="ok">healthy</Badge>;
  return (
    <Link to="/flows">
      <Badge tone="bad">{n} flow{n === 1 ? '' : 's'} in error</Badge>
    </Link>
  );
}

function FlowErrors({ flows }: { flows: Flow[] }) {
  if (flows.length === 0) return null;
  return (
    <ul id="overview-flow-errors" style={{ margin: '0 0 12px', paddingLeft: 18 }}>
      {flows.map((f) => (
        <li key={f.id}>
          <Link to={`/flows/${f.id}`}>{f.name}</Link> <span class="muted">({f.project})</span>
          <div class="muted" style={{ color: 'var(--bad)' }}>{f.error}</div>
        </li>
      ))}
    </ul>
  );
}

interface History {
  interval_secs: number;
  samples: { at: number; queued: number; running: number; engines_busy: number }[];
}

export interface SchedulerPause {
  since?: number | null;
  reason?: string | null;
  until?: number | null;
}

// The scheduler-wide pause, with its Resume button: on the overview, and on the schedules page,
// which also counts the runs it holds (`held`).
export function PauseBanner({ paused, held, onChange }: { paused?: SchedulerPause | null; held?: number; onChange: () => void }) {
  const [busy, setBusy] = useState(false);
  const [err, setErr] = useState('');
  if (!paused) return null;
  const p = paused;
  const resume = async () => {
    setBusy(true);
    setErr('');
    try {
      await api.post('api/scheduler/resume');
      onChange();
    } catch (e) {
      setErr((e as Error).message);
    } finally {
      setBusy(false);
    }
  };
  return (
    <div class="banner warn" role="status" id="pause-banner">
      <div>
        <strong>The scheduler is paused.</strong> No schedule fires until it resumes
        {p.since ? `; paused ${fmtAgo(p.since)}` : ''}
        {p.reason ? ` — ${p.reason}` : ''}
        {p.until ? `; resumes by itself at ${fmtTime(p.until)}` : ''}.
        {held ? ` ${held.toLocaleString()} run${held === 1 ? ' whose time has come waits' : 's whose time has come wait'} for it.` : ''}
        {err && <div class="muted">{err}</div>}
      </div>
      <button class="btn" onClick={resume} disabled={busy}>Resume</button>
    </div>
  );
}

// The width of the count axis: its longest label ("12,000") in the axis font, with the ticks and
// the gap beside it, so that labels keep their leading digits at thousands.
function axisSize(self: uPlot, values: string[] | null, axisIdx: number, cycleNum: number): number {
  const axis = self.axes[axisIdx] as uPlot.Axis & { _size?: number };
  if (cycleNum > 1 && axis._size) return axis._size;
  const ticks = (axis.ticks as { size?: number } | undefined)?.size ?? 10;
  let size = ticks + (axis.gap ?? 5) + 4;
  const longest = (values ?? []).reduce((a, v) => (String(v).length > a.length ? String(v) : a), '');
  if (longest) {
    const font = Array.isArray(axis.font) ? axis.font[0] : axis.font;
    if (typeof font === 'string') self.ctx.font = font;
    size += self.ctx.measureText(longest).width / (window.devicePixelRatio || 1);
  }
  return Math.max(40, Math.ceil(size));
}

function Chart({ history }: { history: History }) {
  const el = useRef<HTMLDivElement>(null);
  const plot = useRef<uPlot | null>(null);
  useEffect(() => {
    if (!el.current) return;
    const s = history.samples;
    const data: uPlot.AlignedData = [
      s.map((p) => p.at / 1e6),
      s.map((p) => p.queued),
      s.map((p) => p.running),
      s.map((p) => p.engines_busy),
    ];
    if (!plot.current) {
      plot.current = new uPlot(
        {
          width: el.current.clientWidth || 600,
          height: 200,
          series: [
            {},
            { label: 'Queued', stroke: '#9a6700', width: 1.5 },
            { label: 'Running', stroke: '#0969da', width: 1.5 },
            { label: 'Busy engines', stroke: '#1a7f37', width: 1.5 },
          ],
          axes: [{}, { size: axisSize }],
          scales: { x: { time: true, range: (_u, _min, max) => [max - 3600, max] }, y: { range: (_u, _min, max) => [0, Math.max(2, max + 1)] } },
        },
        data,
        el.current,
      );
    } else plot.current.setData(data);
  }, [history]);
  useEffect(() => () => plot.current?.destroy(), []);
  return <div class="chart" ref={el} />;
}

export function Overview() {
  const counts = useApi<Counts>('api/counts', 10000);
  const info = useApi<ServerInfo>('api/server', 10000);
  const history = useApi<History>('api/metrics/history', 15000);
  const health = useApi<{ ok: boolean }>('api/health', 10000);
  const flows = useApi<Flow[]>('api/flows', 10000);
  useStream((kind) => {
    if (kind === 'run.updated' || missedChanges(kind)) counts.reload();
    if (kind === 'flow.registered' || missedChanges(kind)) flows.reload();
  });
  const inError = flowsInError(flows.data);
  const runs = counts.data?.runs ?? {};
  const order = ['Running', 'Pending', 'Scheduled', 'Paused', 'Completed', 'Failed', 'Crashed', 'Cancelled'];
  const extra = Object.keys(runs).filter((k) => !order.includes(k));
  const engines = engineCounts(info.data?.engines ?? []);
  return (
    <Page title="Overview" sub={info.data?.served_dir ? `Serving ${info.data.served_dir}` : undefined}>
      <PauseBanner paused={info.data?.paused} onChange={info.reload} />
      {counts.error ? (
        <ErrorBox error={counts.error} what="Run counts" retry={counts.reload} />
      ) : !counts.data ? (
        <Loading />
      ) : (
        <div class="grid cols-4" style={{ marginBottom: 16 }}>
          <div class="stat">
            <div class="label">Active runs</div>
            <div class="value" id="active-count">{counts.data.active}</div>
          </div>
          {[...order, ...extra]
            .filter((k) => runs[k] !== undefined)
            .map((k) => (
              <div class="stat" key={k}>
                <div class="label">{k}</div>
                <div class="value">{runs[k]}</div>
              </div>
            ))}
        </div>
      )}
      <div class="grid cols-2">
        <Card title="Queue and engines, last hour">
          <ListState
            error={history.error}
            what="The metrics history"
            loading={!history.data}
            items={history.data?.samples}
            empty={<div class="muted">No samples yet: the server takes one every {history.data?.interval_secs} seconds.</div>}
          >
            {() => history.data && <Chart history={history.data} />}
          </ListState>
        </Card>
        <Card title="Server">
          {info.error ? (
            <ErrorBox error={info.error} what="Server information" retry={info.reload} />
          ) : !info.data ? (
            <Loading />
          ) : (
            <dl class="kv">
              <dt>Health</dt>
              <dd id="overview-health"><HealthState health={health} flows={flows} /></dd>
              <dt>Version</dt>
              <dd>{info.data.version || '—'}</dd>
              <dt>Started</dt>
              <dd>{fmtTime(info.data.started_at)} ({fmtAgo(info.data.started_at)})</dd>
              <dt>Process</dt>
              <dd>{info.data.pid}</dd>
              <dt>Address</dt>
              <dd class="mono">{info.data.url}</dd>
              <dt>Engines</dt>
              <dd id="overview-engines">
                {engines.busy} busy, {engines.idle} idle; {info.data.queued} queued run{info.data.queued === 1 ? '' : 's'}
              </dd>
              <dt>Access</dt>
              <dd>
                {info.data.auth ? 'API token required' : 'open'}
                {info.data.exposed && <span class="badge tone-bad" style={{ marginLeft: 8 }}>reachable from the network without a token</span>}
              </dd>
            </dl>
          )}
        </Card>
      </div>
      <Card title="Flows">
        <FlowErrors flows={inError} />
        <Link to="/flows">See every flow and start a run</Link>
      </Card>
    </Page>
  );
}
