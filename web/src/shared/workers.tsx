import { useState } from 'preact/hooks';
import { useApi } from './hooks';
import { ListState, ListTable } from './list_state';
import { Badge, Empty, ErrorBox, Json, Loading, fmtAgo, listOf } from './ui';

// A registered worker with what its engines are doing.
interface Worker {
  id: number;
  name: string;
  version: string;
  cpus: number;
  processors: number;
  state: string;
  registered_at: number;
  last_seen_at: number;
  running: number;
  idle: number;
  flows: number;
  // Modules whose code differs from the server's: the worker takes no run of them.
  drift: string[];
}

function Timeline({ id }: { id: number }) {
  const t = useApi<unknown>(`api/workers/${id}/timeline`);
  if (t.error) return <ErrorBox error={t.error} what="The timeline" />;
  if (!t.data) return <Loading />;
  return <Json value={t.data} />;
}

// The worker list, shared by the console's workers page and the worker status page.
export function WorkerList() {
  const workers = useApi<unknown>('api/workers', 10000);
  const [open, setOpen] = useState<number | null>(null);
  const list = listOf<Worker>(workers.data, 'workers');
  return (
    <ListState
      error={workers.error}
      what="Workers"
      retry={workers.reload}
      loading={!workers.data}
      items={list}
      empty={<Empty title="No workers have joined">Start a worker on another machine to run flows there.</Empty>}
    >
      <ListTable id="workers-table" head={<tr><th>Worker</th><th>State</th><th>Processors</th><th>Flows</th><th>Last heard</th><th /></tr>}>
        {list.map((w) => {
          const st = w.state;
          const tone = st === 'online' ? 'ok' : st === 'draining' ? 'warn' : st === 'offline' ? 'bad' : 'mute';
          return (
            <>
              <tr key={w.id}>
                <td>{w.name}<span class="muted"> {w.version}</span></td>
                <td><Badge tone={tone}>{st}</Badge></td>
                <td>{w.processors} ({w.running} running, {w.idle} idle)</td>
                <td>
                  {w.flows}
                  {w.drift.length > 0 && <div class="muted">code differs: {w.drift.join(', ')}</div>}
                </td>
                <td>{fmtAgo(w.last_seen_at)}</td>
                <td class="num"><button class="btn small" onClick={() => setOpen(open === w.id ? null : w.id)}>{open === w.id ? 'Hide timeline' : 'Timeline'}</button></td>
              </tr>
              {open === w.id && <tr><td colSpan={6}><Timeline id={w.id} /></td></tr>}
            </>
          );
        })}
      </ListTable>
    </ListState>
  );
}

export function WorkerStatus() {
  return (
    <div class="page">
      <header class="page-head">
        <div>
          <h1>Workers</h1>
          <div class="page-sub">Refreshes every 10 seconds.</div>
        </div>
      </header>
      <WorkerList />
    </div>
  );
}
