import { missedChanges, useApi, useStream } from '../shared/hooks';
import { ListState, ListTable } from '../shared/list_state';
import { Badge, Card, Cut, Empty, Page, fmtAgo, fmtDuration, fmtTime } from '../shared/ui';
import { Link } from '../link';

// A run standing in line, in queue order, with why it cannot start yet.
interface InLine {
  run_id: number;
  run_name: string;
  flow: string;
  project: string;
  module: string;
  trigger: string;
  priority: number;
  position: number;
  waited_us: number;
  can_start: boolean;
  reason: string | null;
  overtaken_by: number;
}
// A run that joins the line within the hour.
interface Joining {
  run_id: number;
  run_name: string;
  flow: string;
  project: string;
  kind: string;
  schedule_id: number | null;
  at: number;
}
interface PausedLoop {
  schedule_id: number;
  flow: string;
  project: string;
  reason: string | null;
  until: number | null;
}
interface Host {
  host: string;
  count: number;
  busy: number;
  state: string;
}
interface Engine {
  id: string;
  host: string;
  slot: number;
  status: string;
  module: string;
  run_id: number | null;
  since_secs: number;
}
interface QueueView {
  processors: { count: number; cap: number; source: string; hosts: Host[]; load: number | null; items: Engine[] };
  in_line: InLine[];
  more: number;
  joining: Joining[];
  paused_loops: PausedLoop[];
}

const ENGINE_TONE: Record<string, string> = { running: 'run', idle: 'ok', starting: 'wait', draining: 'warn' };

export function Queue() {
  const q = useApi<QueueView>('api/queue', 5000);
  useStream((kind) => {
    if (kind === 'run.updated' || missedChanges(kind)) q.reload();
  });
  const d = q.data;
  const line = d?.in_line ?? [];
  const joining = d?.joining ?? [];
  const loops = d?.paused_loops ?? [];
  const procs = d?.processors;
  return (
    <Page title="Queue" sub="Runs waiting for an engine, and why.">
      <ListState error={q.error} what="The queue" retry={q.reload} loading={!d}>
        {() => (
          <>
            <Card title="Waiting runs">
              <ListState items={line} empty={<Empty title="Nothing is waiting">Every run has an engine.</Empty>}>
                <ListTable
                  id="queue-table"
                  frame="flush"
                  head={<tr><th>#</th><th>Run</th><th>Flow</th><th>Trigger</th><th>Priority</th><th>Waiting</th><th>Waiting for</th></tr>}
                >
                  {line.map((l) => (
                    <tr key={l.run_id} data-run={l.run_id}>
                      <td>{l.position}</td>
                      <td><Link to={`/runs/${l.run_id}`}><Cut text={l.run_name || `#${l.run_id}`} width={40} /></Link></td>
                      <td><Cut text={`${l.project}/${l.flow}`} width={40} /></td>
                      <td class="muted">{l.trigger}</td>
                      <td>{l.priority}</td>
                      <td>{fmtDuration(l.waited_us)}</td>
                      <td class="muted">
                        {l.reason ?? (l.can_start ? 'an engine' : '—')}
                        {l.overtaken_by > 0 && <span> (overtaken by {l.overtaken_by})</span>}
                      </td>
                    </tr>
                  ))}
                </ListTable>
              </ListState>
              {(d?.more ?? 0) > 0 && <div class="muted" style={{ marginTop: 8 }}>and {d?.more} more in line</div>}
            </Card>
            {joining.length > 0 && (
              <Card title="Joining within the hour">
                <ListTable id="queue-joining" frame="flush" head={<tr><th>Run</th><th>Flow</th><th>Why</th><th>Joins</th></tr>}>
                  {joining.map((j) => (
                    <tr key={j.run_id}>
                      <td><Link to={`/runs/${j.run_id}`}><Cut text={j.run_name || `#${j.run_id}`} width={40} /></Link></td>
                      <td><Cut text={`${j.project}/${j.flow}`} width={40} /></td>
                      <td class="muted">{j.kind}</td>
                      <td>{fmtTime(j.at)} ({fmtAgo(j.at)})</td>
                    </tr>
                  ))}
                </ListTable>
              </Card>
            )}
            {loops.length > 0 && (
              <Card title="Paused continuous schedules">
                <ListTable id="queue-paused-loops" frame="flush" head={<tr><th>Flow</th><th>Reason</th><th>Until</th></tr>}>
                  {loops.map((p) => (
                    <tr key={p.schedule_id}>
                      <td><Cut text={`${p.project}/${p.flow}`} width={40} /></td>
                      <td class="muted">{p.reason ?? '—'}</td>
                      <td>{p.until ? fmtTime(p.until) : 'resumed by hand'}</td>
                    </tr>
                  ))}
                </ListTable>
              </Card>
            )}
            {procs && (
              <Card title="Processors">
                <div class="muted" id="queue-processors" style={{ marginBottom: 8 }}>
                  {procs.count} on this server (CPU cap {procs.cap}, from {procs.source})
                  {procs.load !== null && procs.load !== undefined && <>; load {procs.load.toFixed(2)} per CPU</>}
                </div>
                <ListTable id="queue-hosts" frame="flush" head={<tr><th>Host</th><th>State</th><th>Busy</th></tr>}>
                  {procs.hosts.map((h) => (
                    <tr key={h.host}>
                      <td>{h.host}</td>
                      <td><Badge tone={h.state === 'online' ? 'ok' : h.state === 'draining' ? 'warn' : 'bad'}>{h.state}</Badge></td>
                      <td>{h.busy} of {h.count}</td>
                    </tr>
                  ))}
                </ListTable>
                {procs.items.length > 0 && (
                  <div class="flush" style={{ marginTop: 12 }}>
                    <ListTable id="queue-engines" frame="none" head={<tr><th>Engine</th><th>Status</th><th>Module</th><th>Run</th><th>For</th></tr>}>
                      {procs.items.map((e) => (
                        <tr key={e.id}>
                          <td class="mono">{e.host} #{e.slot}</td>
                          <td><Badge tone={ENGINE_TONE[e.status] ?? 'mute'}>{e.status}</Badge></td>
                          <td class="mono">{e.module}</td>
                          <td>{e.run_id ? <Link to={`/runs/${e.run_id}`}>#{e.run_id}</Link> : '—'}</td>
                          <td>{fmtDuration(e.since_secs * 1e6)}</td>
                        </tr>
                      ))}
                    </ListTable>
                  </div>
                )}
              </Card>
            )}
          </>
        )}
      </ListState>
    </Page>
  );
}
