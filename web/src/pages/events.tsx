import { useState } from 'preact/hooks';
import { api } from '../shared/api';
import { useApi, useStream } from '../shared/hooks';
import { Badge, Card, Empty, ErrorBox, Json, Loading, Page, fmtTime, listOf } from '../shared/ui';
import { Link } from '../link';
import { Modal } from '../shared/modal';

interface Event {
  id: number;
  name?: string;
  event?: string;
  run_id?: number | null;
  flow_id?: number | null;
  occurred?: number;
  created_at?: number;
  payload?: unknown;
}
interface Rule {
  id: number;
  name: string;
  enabled: boolean;
  when?: unknown;
  action?: unknown;
  source?: string;
  description?: string | null;
}

export function Events() {
  const events = useApi<unknown>('api/events?limit=100');
  const [open, setOpen] = useState<number | null>(null);
  useStream((kind) => {
    if (kind === 'event.created') events.reload();
  });
  const list = listOf<Event>(events.data, 'events');
  return (
    <Page title="Events" sub="What happened, newest first.">
      {events.error ? (
        <ErrorBox error={events.error} what="Events" retry={events.reload} />
      ) : !events.data ? (
        <Loading />
      ) : list.length === 0 ? (
        <Empty title="No events yet">Runs, schedules and flows record events as they change.</Empty>
      ) : (
        <Card>
          <div class="flush">
            <table class="table" id="events-table">
              <thead>
                <tr><th>When</th><th>Event</th><th>Run</th><th /></tr>
              </thead>
              <tbody>
                {list.map((e) => (
                  <>
                    <tr key={e.id}>
                      <td>{fmtTime(e.occurred ?? e.created_at)}</td>
                      <td class="mono">{String(e.name ?? e.event)}</td>
                      <td>{e.run_id ? <Link to={`/runs/${e.run_id}`}>#{e.run_id}</Link> : '—'}</td>
                      <td class="num"><button class="btn small" onClick={() => setOpen(open === e.id ? null : e.id)}>{open === e.id ? 'Hide' : 'Details'}</button></td>
                    </tr>
                    {open === e.id && (
                      <tr><td colSpan={4}><Json value={e.payload ?? e} /></td></tr>
                    )}
                  </>
                ))}
              </tbody>
            </table>
          </div>
        </Card>
      )}
    </Page>
  );
}

function RuleEditor({ rule, onClose }: { rule: Rule; onClose: () => void }) {
  const [text, setText] = useState(JSON.stringify({ when: rule.when, action: rule.action }, null, 2));
  const [result, setResult] = useState<unknown>(null);
  const [error, setError] = useState('');
  const save = async () => {
    setError('');
    try {
      await api.patch(`api/rules/${rule.id}`, JSON.parse(text));
      onClose();
    } catch (e) {
      setError((e as Error).message);
    }
  };
  const test = async () => {
    setError('');
    try {
      setResult(await api.post(`api/rules/${rule.id}/test`));
    } catch (e) {
      setError((e as Error).message);
    }
  };
  return (
    <Modal onClose={onClose}>
      <h2>Rule {rule.name}</h2>
      <textarea value={text} onInput={(e) => setText((e.target as HTMLTextAreaElement).value)} rows={14} />
      {error && <div class="error-box">{error}</div>}
      {result !== null && <Json value={result} />}
      <div class="row" style={{ marginTop: 12 }}>
        <button class="btn" onClick={test}>Dry run</button>
        <button class="btn primary" onClick={save}>Save</button>
        <button class="btn" onClick={onClose}>Close</button>
      </div>
    </Modal>
  );
}

export function Rules() {
  const rules = useApi<unknown>('api/rules');
  const [edit, setEdit] = useState<Rule | null>(null);
  useStream((kind) => {
    if (kind === 'rule.updated') rules.reload();
  });
  const toggle = async (r: Rule) => {
    try {
      await api.patch(`api/rules/${r.id}`, { enabled: !r.enabled });
    } catch (e) {
      alert((e as Error).message);
    }
    rules.reload();
  };
  const list = listOf<Rule>(rules.data, 'rules');
  return (
    <Page title="Rules" sub="Reactions to events: runs to start, webhooks and e-mails to send.">
      {rules.error ? (
        <ErrorBox error={rules.error} what="Rules" retry={rules.reload} />
      ) : !rules.data ? (
        <Loading />
      ) : list.length === 0 ? (
        <Empty title="No rules yet">Rules declared with flows, or created through the API, appear here.</Empty>
      ) : (
        <Card>
          <div class="flush">
            <table class="table" id="rules-table">
              <thead><tr><th>Rule</th><th>Source</th><th>Enabled</th><th /></tr></thead>
              <tbody>
                {list.map((r) => (
                  <tr key={r.id}>
                    <td>{r.name}{r.description && <div class="muted">{r.description}</div>}</td>
                    <td class="muted">{r.source ?? '—'}</td>
                    <td>
                      <label class="row"><input type="checkbox" checked={r.enabled} onChange={() => toggle(r)} /> {r.enabled ? <Badge tone="ok">on</Badge> : <Badge>off</Badge>}</label>
                    </td>
                    <td class="num"><button class="btn small" onClick={() => setEdit(r)}>Edit</button></td>
                  </tr>
                ))}
              </tbody>
            </table>
          </div>
        </Card>
      )}
      {edit && <RuleEditor rule={edit} onClose={() => { setEdit(null); rules.reload(); }} />}
    </Page>
  );
}
