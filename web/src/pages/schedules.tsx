import { useState } from 'preact/hooks';
import { ApiError, api } from '../shared/api';
import { useApi, useStream } from '../shared/hooks';
import { Badge, Card, Empty, ErrorBox, Loading, Page, fmtAgo, fmtTime, listOf } from '../shared/ui';
import { Link } from '../link';
import type { Flow } from './flows';

interface Schedule {
  id: number;
  flow_id: number;
  schedule: { kind: string; cron?: string; interval?: number; rrule?: string; delay?: number; timezone?: string };
  active: boolean;
  paused_reason?: string | null;
  paused_until?: number | null;
  next_fire?: number | null;
  source?: string;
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

function Backfill({ flow, onClose }: { flow: Flow; onClose: () => void }) {
  const [start, setStart] = useState('');
  const [end, setEnd] = useState('');
  const [preview, setPreview] = useState<unknown>(null);
  const [error, setError] = useState('');
  const body = (dry: boolean) => ({ start: new Date(start).getTime() * 1000, end: new Date(end).getTime() * 1000, dry_run: dry });
  const go = async (dry: boolean) => {
    setError('');
    try {
      const res = await api.post(`api/flows/${flow.id}/backfill`, body(dry));
      if (dry) setPreview(res);
      else onClose();
    } catch (e) {
      setError((e as ApiError).status === 501 ? 'Backfills are not available on this server.' : (e as Error).message);
    }
  };
  const count = preview && typeof preview === 'object' ? (preview as Record<string, unknown>).count ?? (preview as Record<string, unknown>).runs : null;
  return (
    <div class="modal" role="dialog" aria-modal="true">
      <div>
        <h2>Backfill {flow.name}</h2>
        <p class="muted">Create the runs that the flow's schedules would have made in a past window. A dry run comes first.</p>
        <label class="field">From<input type="datetime-local" value={start} onInput={(e) => setStart((e.target as HTMLInputElement).value)} /></label>
        <label class="field">To<input type="datetime-local" value={end} onInput={(e) => setEnd((e.target as HTMLInputElement).value)} /></label>
        {error && <div class="error-box">{error}</div>}
        {preview !== null && <div class="banner info">Dry run: {Array.isArray(count) ? count.length : String(count ?? 'see details')} runs would be created.</div>}
        <div class="row">
          <button class="btn" onClick={() => go(true)} disabled={!start || !end}>Dry run</button>
          <button class="btn primary" onClick={() => go(false)} disabled={preview === null}>Create runs</button>
          <button class="btn" onClick={onClose}>Close</button>
        </div>
      </div>
    </div>
  );
}

export function Schedules() {
  const flows = useApi<Flow[]>('api/flows');
  const [backfill, setBackfill] = useState<Flow | null>(null);
  const [err, setErr] = useState('');
  useStream((kind) => {
    if (kind === 'schedule.updated') flows.reload();
  });
  const act = async (path: string) => {
    setErr('');
    try {
      await api.post(path);
      flows.reload();
    } catch (e) {
      setErr((e as ApiError).status === 501 ? 'This action is not available on this server.' : (e as Error).message);
    }
  };
  const list = listOf<Flow>(flows.data, 'flows');
  const rows = list.flatMap((f) => listOf<Schedule>(f.schedules).map((s) => ({ f, s })));
  return (
    <Page title="Schedules" sub="When each flow runs by itself.">
      {err && <div class="error-box">{err}</div>}
      {flows.error ? (
        <ErrorBox error={flows.error} what="Schedules" retry={flows.reload} />
      ) : !flows.data ? (
        <Loading />
      ) : rows.length === 0 ? (
        <Empty title="No schedules">Flows declare schedules in code, or get them through the API.</Empty>
      ) : (
        <Card>
          <div class="flush">
            <table class="table" id="schedules-table">
              <thead>
                <tr>
                  <th>Flow</th>
                  <th>Schedule</th>
                  <th>Next fire</th>
                  <th>State</th>
                  <th />
                </tr>
              </thead>
              <tbody>
                {rows.map(({ f, s }) => (
                  <tr key={s.id}>
                    <td><Link to={`/flows/${f.id}`}>{f.name}</Link></td>
                    <td class="mono">{describe(s.schedule)}</td>
                    <td>{s.next_fire ? `${fmtTime(s.next_fire)} (${fmtAgo(s.next_fire)})` : '—'}</td>
                    <td>{s.active ? <Badge tone="ok">active</Badge> : <Badge tone="warn">paused{s.paused_reason ? `: ${s.paused_reason}` : ''}</Badge>}</td>
                    <td class="num">
                      <div class="row" style={{ justifyContent: 'flex-end' }}>
                        <button class="btn small" onClick={() => act(`api/schedules/${s.id}/${s.active ? 'pause' : 'resume'}`)}>{s.active ? 'Pause' : 'Resume'}</button>
                        <button class="btn small" onClick={() => act(`api/schedules/${s.id}/now`)}>Fire now</button>
                        <button class="btn small" onClick={() => setBackfill(f)}>Backfill</button>
                      </div>
                    </td>
                  </tr>
                ))}
              </tbody>
            </table>
          </div>
        </Card>
      )}
      {backfill && <Backfill flow={backfill} onClose={() => setBackfill(null)} />}
    </Page>
  );
}
