import { useState } from 'preact/hooks';
import { ApiError, api } from '../shared/api';
import { useApi } from '../shared/hooks';
import { Card, ErrorBox, Json, Loading, Page, fmtBytes } from '../shared/ui';
import { Modal } from '../shared/modal';

interface DatabaseInfo {
  path: string;
  bytes: number;
  wal_bytes: number;
  counts: Record<string, number>;
  stale_projects: number;
  backup_dir: string;
  backups: number;
}

interface ResetResult {
  scope: string;
  backup_path: string | null;
  deleted: Record<string, number>;
}

type Scope = 'history' | 'everything';

const SCOPES: [Scope, string, string][] = [
  ['history', 'The history',
    'Every run with its task runs, logs and artifacts, every recorded event, rule firing and backfill. Flows, schedules, rules, variables and settings stay.'],
  ['everything', 'Everything',
    'The history, and also the flows this server does not serve, the schedules and rules not declared in code, and every variable.'],
];

// The words for the counts of a reset's answer: [one, more].
const DELETED: Record<string, [string, string]> = {
  flows: ['flow', 'flows'], runs: ['run', 'runs'], task_runs: ['task run', 'task runs'], logs: ['log line', 'log lines'],
  events: ['event', 'events'], artifacts: ['artifact', 'artifacts'], schedules: ['schedule', 'schedules'],
  backfills: ['backfill', 'backfills'], rules: ['rule', 'rules'], variables: ['variable', 'variables'],
};

// What a reset deleted, in words: "12 runs, 1 task run, 2 variables".
function deletedText(deleted: Record<string, number>): string {
  const parts = Object.entries(deleted)
    .filter(([, n]) => n > 0)
    .map(([k, n]) => `${n.toLocaleString()} ${(DELETED[k] ?? [k, k])[n === 1 ? 0 : 1]}`);
  return parts.length ? parts.join(', ') : 'nothing';
}

// The reset: what it deletes (the history, or everything) and whether a copy is written first.
// It asks for the word "reset" before it is sent.
function ResetDialog({ onClose, onDone }: { onClose: () => void; onDone: (r: ResetResult) => void }) {
  const [scope, setScope] = useState<Scope>('history');
  const [backup, setBackup] = useState(true);
  const [typed, setTyped] = useState('');
  const [error, setError] = useState('');
  const [busy, setBusy] = useState(false);
  const go = async (e: Event) => {
    e.preventDefault();
    if (typed !== 'reset' || busy) return;
    setBusy(true);
    setError('');
    try {
      onDone(await api.post<ResetResult>('api/database/reset', { scope, backup }));
    } catch (err) {
      setError((err as ApiError).message);
    } finally {
      setBusy(false);
    }
  };
  return (
    <Modal id="reset-dialog" onClose={onClose} label="Reset the database">
      <form onSubmit={go}>
        <h2>Reset the database</h2>
        <p class="muted">Runs in progress are stopped first. This cannot be undone without the copy.</p>
        {SCOPES.map(([value, title, what]) => (
          <label class="check choice" key={value}>
            <input type="radio" name="scope" value={value} checked={scope === value} onChange={() => setScope(value)} />
            <span><strong>{title}</strong><span class="muted"> {what}</span></span>
          </label>
        ))}
        <label class="check" style={{ margin: '12px 0' }}>
          <input type="checkbox" name="backup" checked={backup} onChange={(e) => setBackup((e.target as HTMLInputElement).checked)} />
          Write a copy of the database to the backup folder first
        </label>
        <label class="field"><span>Type <strong>reset</strong> to confirm</span>
          <input name="confirm" value={typed} autoComplete="off" onInput={(e) => setTyped((e.target as HTMLInputElement).value)} />
        </label>
        {error && <div class="error-box" role="alert">{error}</div>}
        <div class="row">
          <button class="btn danger" type="submit" id="reset-submit" disabled={typed !== 'reset' || busy}>
            {busy ? 'Resetting…' : scope === 'history' ? 'Reset the history' : 'Reset everything'}
          </button>
          <button class="btn" type="button" onClick={onClose}>Cancel</button>
        </div>
      </form>
    </Modal>
  );
}

export function Database() {
  const db = useApi<DatabaseInfo>('api/database');
  const [message, setMessage] = useState('');
  const [reset, setReset] = useState(false);
  const backup = async () => {
    setMessage('');
    try {
      const r = await api.post<Record<string, unknown>>('api/database/backup');
      setMessage(`Backup written${r && r.path ? ` to ${String(r.path)}` : ''}.`);
      db.reload();
    } catch (e) {
      setMessage((e as Error).message);
    }
  };
  const done = (r: ResetResult) => {
    setReset(false);
    const what = r.scope === 'everything' ? 'Everything was reset' : 'The history was reset';
    const copy = r.backup_path ? ` A copy was written to ${r.backup_path}.` : ' No copy was written.';
    setMessage(`${what}: deleted ${deletedText(r.deleted)}.${copy}`);
    db.reload();
  };
  const counts = db.data?.counts;
  return (
    <Page title="Database" actions={db.data && <><button class="btn" onClick={backup}>Back up now</button><button class="btn danger" id="reset-open" onClick={() => setReset(true)}>Reset…</button></>}>
      {message && <div class="banner info" id="database-message" role="status"><div>{message}</div></div>}
      {db.error ? (
        <ErrorBox error={db.error} what="Database information" retry={db.reload} />
      ) : !db.data ? (
        <Loading />
      ) : (
        <div class="grid cols-2">
          <Card title="Files">
            <dl class="kv">
              <dt>Database</dt><dd class="mono">{db.data.path || '—'}</dd>
              <dt>Size</dt><dd id="database-size">{fmtBytes(db.data.bytes)}</dd>
              <dt>Write-ahead log</dt><dd>{fmtBytes(db.data.wal_bytes)}</dd>
              <dt>Backups</dt><dd>{db.data.backups}{db.data.backup_dir && <span class="muted mono"> in {db.data.backup_dir}</span>}</dd>
              <dt>Projects not served</dt><dd>{db.data.stale_projects}</dd>
            </dl>
          </Card>
          <Card title="Rows">{counts ? <table class="table"><tbody>{Object.entries(counts).map(([k, v]) => <tr key={k}><td>{k}</td><td class="num">{v}</td></tr>)}</tbody></table> : <Json value={db.data} />}</Card>
        </div>
      )}
      {reset && <ResetDialog onClose={() => setReset(false)} onDone={done} />}
    </Page>
  );
}
