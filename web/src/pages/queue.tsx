import { useApi, useStream } from '../shared/hooks';
import { Card, Empty, ErrorBox, Json, Loading, Page, listOf } from '../shared/ui';
import { Link } from '../link';

interface QueueLine {
  run_id?: number;
  flow?: string;
  flow_name?: string;
  priority?: number;
  reason?: string;
  wait_reason?: string;
  position?: number;
}

export function Queue() {
  const q = useApi<Record<string, unknown>>('api/queue', 5000);
  useStream((kind) => {
    if (kind === 'run.updated') q.reload();
  });
  const lines = listOf<QueueLine>(q.data, 'queued', 'runs', 'lines');
  const engines = listOf<Record<string, unknown>>(q.data, 'engines');
  return (
    <Page title="Queue" sub="Runs waiting for an engine, and why.">
      {q.error ? (
        <ErrorBox error={q.error} what="The queue" retry={q.reload} />
      ) : !q.data ? (
        <Loading />
      ) : (
        <>
          <Card title="Waiting runs">
            {lines.length === 0 ? (
              <Empty title="Nothing is waiting">Every run has an engine.</Empty>
            ) : (
              <div class="flush">
                <table class="table" id="queue-table">
                  <thead><tr><th>#</th><th>Run</th><th>Flow</th><th>Priority</th><th>Waiting for</th></tr></thead>
                  <tbody>
                    {lines.map((l, i) => (
                      <tr key={l.run_id ?? i}>
                        <td>{l.position ?? i + 1}</td>
                        <td>{l.run_id ? <Link to={`/runs/${l.run_id}`}>#{l.run_id}</Link> : '—'}</td>
                        <td>{l.flow_name ?? l.flow ?? '—'}</td>
                        <td>{l.priority ?? 0}</td>
                        <td class="muted">{l.wait_reason ?? l.reason ?? '—'}</td>
                      </tr>
                    ))}
                  </tbody>
                </table>
              </div>
            )}
          </Card>
          {engines.length > 0 && <Card title="Engines"><Json value={engines} /></Card>}
        </>
      )}
    </Page>
  );
}
