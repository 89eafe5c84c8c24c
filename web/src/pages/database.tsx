import { useState } from 'preact/hooks';
import { api } from '../shared/api';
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

export function Database() {
  const db = useApi<DatabaseInfo>('api/database');
  const [message, setMessage] = useState('');
  const [reset, setReset] = useState(false);
  const [confirmText, setConfirmText] = useState('');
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
  const doReset = async () => {
    try {
      await api.post('api/database/reset', { scope: 'history', confirm: confirmText });
      setReset(false);
      setMessage('The history was reset.');
      db.reload();
    } catch (e) {
      setMessage((e as Error).message);
    }
  };
  const counts = db.data?.counts;
  return (
    <Page title="Database" actions={db.data && <><button class="btn" onClick={backup}>Back up now</button><button class="btn danger" onClick={() => setReset(true)}>Reset…</button></>}>
      {message && <div class="banner info"><div>{message}</div></div>}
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
      {reset && (
        <Modal onClose={() => setReset(false)}>
          <h2>Reset the history</h2>
          <p>Every run, task run, log line and event is deleted. A copy of the database is taken first. Type <strong>reset</strong> to confirm.</p>
          <input value={confirmText} onInput={(e) => setConfirmText((e.target as HTMLInputElement).value)} />
          <div class="row" style={{ marginTop: 12 }}>
            <button class="btn danger" disabled={confirmText !== 'reset'} onClick={doReset}>Reset</button>
            <button class="btn" onClick={() => setReset(false)}>Cancel</button>
          </div>
        </Modal>
      )}
    </Page>
  );
}
