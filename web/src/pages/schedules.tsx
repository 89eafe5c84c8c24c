import { Fragment } from 'preact';
import { useState } from 'preact/hooks';
import { ApiError, api, qs } from '../shared/api';
import { missedChanges, useApi, useStream } from '../shared/hooks';
import { ListState, ListTable } from '../shared/list_state';
import { Badge, Cut, Empty, Page, StateBadge, fmtAgo, fmtTime, listOf, stateName } from '../shared/ui';
import { Link } from '../link';
import { Backfill, canBackfill } from '../shared/backfill';
import type { Flow } from './flows';
import { Modal } from '../shared/modal';
import { PauseBanner } from './overview';

interface Schedule {
  id: number;
  flow_id: number;
  schedule: { kind: string; cron?: string; interval?: number; rrule?: string; delay?: number; timezone?: string | null };
  active: boolean;
  paused_reason?: string | null;
  paused_until?: number | null;
  next_fire?: number | null;
  source?: string;
  skipped?: number;
  // For a continuous schedule: waiting, in_line, running or paused.
  loop_state?: string | null;
}

// Only an active continuous schedule can be fired now: its next run, waiting out the delay,
// joins the line at once. Other schedules fire at their times (or run their flow from the flows
// page). Where the loop state is known, only a waiting loop offers it.
function canFireNow(s: Schedule): boolean {
  return s.schedule.kind === 'continuous' && s.active && (s.loop_state ?? 'waiting') === 'waiting';
}

// One entry of a flow's upcoming list: a run already waiting for its time, or a fire the
// scheduler has not made a run for yet.
interface Upcoming {
  id?: number;
  name?: string;
  state?: unknown;
  schedule_id?: number | null;
  scheduled_time?: number | null;
  projected: boolean;
  skipped: boolean;
  skipped_by?: string | null;
  skipped_at?: number | null;
}

// The scheduler-wide pause as `GET /api/scheduler` answers it: while it is set no schedule fires,
// and the runs whose time has come are held (`held`).
interface SchedulerStatus {
  paused: boolean;
  since: number | null;
  reason: string | null;
  until: number | null;
  held: number;
}

function describe(s: Schedule['schedule']): string {
  switch (s.kind) {
    case 'cron':
      return `cron ${s.cron}${s.timezone ? ` (${s.timezone})` : ''}`;
    case 'interval':
      return `every ${s.interval} s`;
    case 'rrule':
      return `rrule ${s.rrule}`;
    case 'continuous':
      return `continuous${s.delay ? `, ${s.delay} s apart` : ''}`;
    default:
      return s.kind;
  }
}

function notAvailable(e: unknown, what: string): string {
  return (e as ApiError).status === 501 ? `${what} is not available on this server.` : (e as Error).message;
}

// The next fires of one schedule with their skips: skip a fire, or take a skip back.
function UpcomingFires({ schedule, onChanged }: { schedule: Schedule; onChanged: () => void }) {
  const list = useApi<Upcoming[]>(`api/flows/${schedule.flow_id}/upcoming${qs({ projected: 10 })}`);
  const [busy, setBusy] = useState<number | null>(null);
  const [error, setError] = useState('');
  useStream((kind) => {
    if (kind === 'schedule.updated' || missedChanges(kind)) list.reload();
  });
  const continuous = schedule.schedule.kind === 'continuous';
  const items = listOf<Upcoming>(list.data).filter((u) => u.schedule_id === schedule.id && u.scheduled_time);
  const toggle = async (u: Upcoming) => {
    const t = u.scheduled_time!;
    setBusy(t);
    setError('');
    try {
      if (u.skipped) await api.del(`api/schedules/${schedule.id}/skips/${t}`);
      else await api.post(`api/schedules/${schedule.id}/skips`, { fires: [t], by: 'ui' });
      list.reload();
      onChanged();
    } catch (e) {
      setError(notAvailable(e, 'Skipping'));
    } finally {
      setBusy(null);
    }
  };
  return (
    <ListState error={list.error} what="The upcoming fires" retry={list.reload} loading={!list.data}>
      <div class="upcoming" id={`upcoming-${schedule.id}`}>
        {error && <div class="error-box">{error}</div>}
        {continuous ? (
          <div class="muted">A continuous schedule starts its next run when the last one ends; it has no fire times to skip.</div>
        ) : (
          <ListState
            items={items}
            empty={<div class="muted">{schedule.active ? 'No fires ahead.' : 'Paused: no fires ahead until it is resumed.'}</div>}
          >
            <ListTable frame="none" head={<tr><th>Fire time</th><th /><th>Run</th><th /><th /></tr>}>
              {items.map((u) => (
                <tr key={`${u.projected ? 'p' : 'r'}${u.scheduled_time}`} class={u.skipped ? 'skipped' : ''} data-fire={u.scheduled_time!}>
                  <td>{fmtTime(u.scheduled_time)}</td>
                  <td class="muted">{fmtAgo(u.scheduled_time)}</td>
                  <td>{u.projected ? <span class="muted">not created yet</span> : <><Link to={`/runs/${u.id}`}>#{u.id}</Link> <StateBadge state={stateName(u.state)} /></>}</td>
                  <td>
                    {u.skipped && (
                      <Badge tone="warn">
                        skipped{u.skipped_by ? ` by ${u.skipped_by}` : ''}
                      </Badge>
                    )}
                  </td>
                  <td class="num">
                    <button class="btn small skip-toggle" disabled={busy !== null} onClick={() => toggle(u)}>
                      {busy === u.scheduled_time ? '…' : u.skipped ? 'Unskip' : 'Skip'}
                    </button>
                  </td>
                </tr>
              ))}
            </ListTable>
          </ListState>
        )}
      </div>
    </ListState>
  );
}

// Previews the fire times of a schedule expression before it goes into code.
function PreviewDialog({ onClose }: { onClose: () => void }) {
  const [kind, setKind] = useState('cron');
  const [expr, setExpr] = useState('0 9 * * 1-5');
  const [tz, setTz] = useState('');
  const [result, setResult] = useState<{ next: number[]; timezone: string } | null>(null);
  const [error, setError] = useState('');
  const run = async (e: Event) => {
    e.preventDefault();
    setError('');
    setResult(null);
    const schedule: Record<string, unknown> = { kind };
    if (kind === 'interval') {
      const n = Number(expr);
      if (!Number.isFinite(n) || n <= 0) return setError('The interval is a number of seconds.');
      schedule.interval = n;
    } else schedule[kind] = expr;
    if (tz.trim()) schedule.timezone = tz.trim();
    try {
      setResult(await api.post<{ next: number[]; timezone: string }>('api/schedules/preview', { ...schedule, count: 10 }));
    } catch (err) {
      setError(notAvailable(err, 'The preview'));
    }
  };
  const fmtIn = (us: number, zone: string) => {
    try {
      return new Date(us / 1000).toLocaleString(undefined, { timeZone: zone, hour12: false, weekday: 'short', year: 'numeric', month: 'short', day: 'numeric', hour: '2-digit', minute: '2-digit', second: '2-digit' });
    } catch {
      return new Date(us / 1000).toISOString();
    }
  };
  return (
    <Modal id="preview-dialog" onClose={onClose}>
      <h2>Preview a schedule</h2>
      <p class="muted">The next ten fire times of a schedule, as the scheduler would compute them.</p>
      <form onSubmit={run}>
        <div class="row" style={{ alignItems: 'flex-start' }}>
          <label class="field">Kind
            <select value={kind} onChange={(e) => setKind((e.target as HTMLSelectElement).value)}>
              <option value="cron">cron</option>
              <option value="interval">interval</option>
              <option value="rrule">rrule</option>
            </select>
          </label>
          <label class="field" style={{ flex: 1 }}>{kind === 'interval' ? 'Seconds' : 'Expression'}
            <input name="expression" value={expr} onInput={(e) => setExpr((e.target as HTMLInputElement).value)} />
          </label>
        </div>
        <label class="field">Time zone<input name="timezone" placeholder="server default" value={tz} onInput={(e) => setTz((e.target as HTMLInputElement).value)} /></label>
        {error && <div class="error-box">{error}</div>}
        {result && (
          <div id="preview-result">
            <div class="muted" style={{ marginBottom: 6 }}>In {result.timezone}:</div>
            {result.next.length === 0 ? <div class="muted">This schedule never fires again.</div> : (
              <ol class="fires">{result.next.map((t) => <li key={t}>{fmtIn(t, result.timezone)}</li>)}</ol>
            )}
          </div>
        )}
        <div class="row">
          <button class="btn primary" type="submit">Preview</button>
          <button class="btn" type="button" onClick={onClose}>Close</button>
        </div>
      </form>
    </Modal>
  );
}

export function Schedules() {
  const flows = useApi<Flow[]>('api/flows');
  const scheduler = useApi<SchedulerStatus>('api/scheduler');
  const [backfill, setBackfill] = useState<Flow | null>(null);
  const [previewing, setPreviewing] = useState(false);
  const [open, setOpen] = useState<Set<number>>(new Set());
  const [err, setErr] = useState('');
  useStream((kind, data) => {
    if (kind === 'schedule.updated' || missedChanges(kind)) flows.reload();
    // The pause and its end are recorded as events ("scheduler.paused", "scheduler.resumed"); its
    // end also makes the schedules' runs again.
    const name = (data as { name?: unknown } | null)?.name;
    if (missedChanges(kind) || (kind === 'event.created' && typeof name === 'string' && name.startsWith('scheduler.'))) {
      scheduler.reload();
      if (kind === 'event.created') flows.reload();
    }
  });
  const held = scheduler.data?.paused ? scheduler.data : null;
  const act = async (path: string) => {
    setErr('');
    try {
      await api.post(path);
      flows.reload();
    } catch (e) {
      setErr(notAvailable(e, 'This action'));
    }
  };
  const toggle = (id: number) => {
    const next = new Set(open);
    if (next.has(id)) next.delete(id);
    else next.add(id);
    setOpen(next);
  };
  const list = listOf<Flow>(flows.data, 'flows');
  const rows = list.flatMap((f) => listOf<Schedule>(f.schedules).map((s) => ({ f, s })));
  return (
    <Page title="Schedules" sub="When each flow runs by itself." actions={<button class="btn" onClick={() => setPreviewing(true)} id="preview-open">Preview a schedule</button>}>
      <PauseBanner paused={held} held={held?.held} onChange={() => { scheduler.reload(); flows.reload(); }} />
      {err && <div class="error-box">{err}</div>}
      <ListState
        error={flows.error}
        what="Schedules"
        retry={flows.reload}
        loading={!flows.data}
        items={rows}
        empty={<Empty title="No schedules">Flows declare schedules in code, or get them through the API.</Empty>}
      >
        <ListTable
          id="schedules-table"
          head={
            <tr>
              <th>Flow</th>
              <th>Schedule</th>
              <th>Next fire</th>
              <th>State</th>
              <th />
            </tr>
          }
        >
          {rows.map(({ f, s }) => (
            <Fragment key={s.id}>
              <tr data-schedule={s.id}>
                <td><Link to={`/flows/${f.id}`}><Cut text={f.name} width={32} /></Link></td>
                <td class="mono"><Cut text={describe(s.schedule)} width={40} /></td>
                <td class="next-fire">
                  {s.active && held ? <span class="muted">none while the scheduler is paused</span> : s.next_fire ? `${fmtTime(s.next_fire)} (${fmtAgo(s.next_fire)})` : '—'}
                </td>
                <td class="schedule-state">
                  {!s.active ? (
                    <Badge tone="warn">paused{s.paused_reason ? `: ${s.paused_reason}` : ''}</Badge>
                  ) : held ? (
                    <Badge tone="warn">held: the scheduler is paused</Badge>
                  ) : (
                    <Badge tone="ok">active</Badge>
                  )}
                  {s.skipped ? <span class="muted" style={{ marginLeft: 6 }}>{s.skipped} skipped</span> : null}
                  {s.loop_state && s.active ? <span class="muted loop-state" style={{ marginLeft: 6 }}>{s.loop_state.replace('_', ' ')}</span> : null}
                </td>
                <td class="num">
                  <div class="row" style={{ justifyContent: 'flex-end' }}>
                    <button class="btn small upcoming-toggle" onClick={() => toggle(s.id)} aria-expanded={open.has(s.id)}>
                      {open.has(s.id) ? 'Hide fires' : 'Next fires'}
                    </button>
                    <button class="btn small" onClick={() => act(`api/schedules/${s.id}/${s.active ? 'pause' : 'resume'}`)}>{s.active ? 'Pause' : 'Resume'}</button>
                    {canFireNow(s) && <button class="btn small fire-now" onClick={() => act(`api/schedules/${s.id}/now`)}>Fire now</button>}
                    {canBackfill(f) && <button class="btn small backfill-open" onClick={() => setBackfill(f)}>Backfill</button>}
                  </div>
                </td>
              </tr>
              {open.has(s.id) && (
                <tr class="expanded">
                  <td colSpan={5}><UpcomingFires schedule={s} onChanged={flows.reload} /></td>
                </tr>
              )}
            </Fragment>
          ))}
        </ListTable>
      </ListState>
      {backfill && <Backfill flow={backfill} onClose={() => setBackfill(null)} />}
      {previewing && <PreviewDialog onClose={() => setPreviewing(false)} />}
    </Page>
  );
}
