import { useEffect, useState } from 'preact/hooks';
import { ApiError, api } from '../shared/api';
import { useApi } from '../shared/hooks';
import { Badge, Card, ErrorBox, Loading, Page, fmtBytes, fmtTime } from '../shared/ui';

interface SettingsRecord {
  host: string;
  port: number;
  pid: number;
  version: string;
  title: string;
  home: string;
  served_dir: string | null;
  database_path: string;
  database_bytes: number;
  wal_bytes: number;
  resources: Record<string, { total: number; used: number; pattern?: string }>;
  max_engines: number;
  max_engines_source: string;
  cpu_cap: number;
  engine_max_runs: number;
  crash_retries_default: number;
  catchup_default: string;
  retain_days: number;
  retain_runs_days: number;
  retain_failed_runs_days: number;
  keep_last_runs_per_flow: number;
  backup_every: number;
  backup_keep: number;
  retain_checkpoints_days: number;
  last_backup_at: number | null;
  last_backup_path: string | null;
  backups: number;
  email_configured: boolean;
  secret_key_present: boolean;
  secret_key_missing: boolean;
  custom_routes: { id: number; method: string; path: string; source: string | null }[];
  engine_saturation_risk: boolean;
  saturation_flows: string[];
  saturation_reason: string | null;
}
interface ConfigEntry {
  table: string;
  key: string;
  value: unknown;
  source: string;
  source_name: string | null;
  secret: boolean;
}
interface Environment {
  runtime: { python: string; python_version: string | null; platform: string | null; config_file: string | null };
  configuration: ConfigEntry[];
  tolvane_toml: string | null;
  variables: { name: string; value: string | null; hidden: boolean }[];
  tolvane_unset: string[];
}

const NUMBERS: [keyof SettingsRecord, string, string][] = [
  ['max_engines', 'Engines at once', 'Engines (processors) that may run at once.'],
  ['crash_retries_default', 'Crash retries', 'How often a crashed run is started again by default.'],
  ['retain_days', 'Keep events (days)', 'Days events and logs are kept.'],
  ['retain_runs_days', 'Keep runs (days)', 'Days to keep finished runs; 0 keeps them.'],
  ['retain_failed_runs_days', 'Keep failed runs (days)', '0 means the same as finished runs.'],
  ['keep_last_runs_per_flow', 'Runs kept per flow', 'Runs per flow that retention never deletes.'],
  ['backup_every', 'Backup every (hours)', '0 turns scheduled backups off.'],
  ['backup_keep', 'Backups kept', 'Scheduled copies kept.'],
  ['retain_checkpoints_days', 'Keep checkpoints (days)', 'Days task checkpoints are kept after a run ends; 0 keeps them.'],
];
const PATCH_KEY: Record<string, string> = { crash_retries_default: 'crash_retries' };

function SettingsForm({ s, onSaved }: { s: SettingsRecord; onSaved: (s: SettingsRecord) => void }) {
  const [title, setTitle] = useState(s.title);
  const [values, setValues] = useState<Record<string, string>>({});
  const [error, setError] = useState('');
  const [saved, setSaved] = useState(false);
  const [busy, setBusy] = useState(false);
  useEffect(() => {
    const v: Record<string, string> = {};
    for (const [k] of NUMBERS) v[k] = String(s[k]);
    setValues(v);
    setTitle(s.title);
  }, [s]);
  const save = async (e: Event) => {
    e.preventDefault();
    setError('');
    setSaved(false);
    const body: Record<string, unknown> = {};
    if (title !== s.title) body.title = title;
    for (const [k, label] of NUMBERS) {
      if (values[k] === String(s[k])) continue;
      const n = Number(values[k]);
      if (!Number.isInteger(n)) {
        setError(`${label}: a whole number is needed`);
        return;
      }
      body[PATCH_KEY[k] ?? k] = n;
    }
    setBusy(true);
    try {
      const next = await api.patch<SettingsRecord>('api/settings', body);
      onSaved(next);
      setSaved(true);
    } catch (err) {
      setError((err as ApiError).message);
    } finally {
      setBusy(false);
    }
  };
  return (
    <form onSubmit={save} id="settings-form">
      <label class="field">
        Console title
        <input name="title" value={title} maxLength={80} onInput={(e) => setTitle((e.target as HTMLInputElement).value)} />
        <span class="hint">Empty restores “tolvane”.</span>
      </label>
      <div class="grid cols-2" style={{ gap: '0 16px' }}>
        {NUMBERS.map(([k, label, hint]) => (
          <label class="field" key={k}>
            {label}
            <input name={k} type="number" min={k === 'max_engines' ? 1 : 0} max={k === 'max_engines' ? s.cpu_cap : undefined} value={values[k] ?? ''} onInput={(e) => setValues({ ...values, [k]: (e.target as HTMLInputElement).value })} />
            <span class="hint">{hint}{k === 'max_engines' ? ` At most ${s.cpu_cap}; set by ${s.max_engines_source}.` : ''}</span>
          </label>
        ))}
      </div>
      {error && <div class="error-box" role="alert">{error}</div>}
      <div class="row">
        <button class="btn primary" type="submit" disabled={busy}>{busy ? 'Saving…' : 'Save'}</button>
        {saved && <span class="muted" id="settings-saved">Saved{s.served_dir ? ' to tolvane.toml' : ''}.</span>}
      </div>
    </form>
  );
}

function EnvironmentView() {
  const env = useApi<Environment>('api/settings/environment');
  if (env.error) return <ErrorBox error={env.error} what="The environment" retry={env.reload} />;
  if (!env.data) return <Loading />;
  const e = env.data;
  return (
    <>
      <Card title="Runtime">
        <dl class="kv">
          <dt>Python</dt>
          <dd class="mono">{e.runtime.python} {e.runtime.python_version ?? ''}</dd>
          <dt>Platform</dt>
          <dd>{e.runtime.platform ?? '—'}</dd>
          <dt>Configuration file</dt>
          <dd class="mono">{e.runtime.config_file ?? 'none'}</dd>
        </dl>
      </Card>
      <Card title="Effective configuration">
        <div class="flush">
          <table class="table" id="config-table">
            <thead><tr><th>Setting</th><th>Value</th><th>Source</th></tr></thead>
            <tbody>
              {e.configuration.map((c) => (
                <tr key={`${c.table}.${c.key}`}>
                  <td class="mono">[{c.table}] {c.key}</td>
                  <td class="mono">{c.secret ? <Badge tone="warn">hidden</Badge> : c.value === null ? <span class="muted">unset</span> : JSON.stringify(c.value)}</td>
                  <td>{c.source}{c.source_name && <span class="muted"> · {c.source_name}</span>}</td>
                </tr>
              ))}
            </tbody>
          </table>
        </div>
      </Card>
      {e.tolvane_toml !== null && <Card title="tolvane.toml"><pre class="json">{e.tolvane_toml}</pre></Card>}
      <Card title="Environment variables">
        <div class="flush">
          <table class="table">
            <tbody>
              {e.variables.map((v) => (
                <tr key={v.name}>
                  <td class="mono">{v.name}</td>
                  <td class="mono" style={{ overflowWrap: 'anywhere' }}>{v.hidden ? <Badge tone="warn">hidden</Badge> : v.value}</td>
                </tr>
              ))}
            </tbody>
          </table>
        </div>
        {e.tolvane_unset.length > 0 && <div class="muted" style={{ padding: '10px 14px' }}>Not set: {e.tolvane_unset.join(', ')}</div>}
      </Card>
    </>
  );
}

export function Settings() {
  const settings = useApi<SettingsRecord>('api/settings');
  const [tab, setTab] = useState<'settings' | 'environment'>('settings');
  const [current, setCurrent] = useState<SettingsRecord | undefined>();
  useEffect(() => setCurrent(settings.data), [settings.data]);
  const s = current;
  return (
    <Page title="Settings">
      <div class="tabs">
        <button class={tab === 'settings' ? 'active' : ''} onClick={() => setTab('settings')}>Settings</button>
        <button class={tab === 'environment' ? 'active' : ''} onClick={() => setTab('environment')}>Environment</button>
      </div>
      {tab === 'environment' ? (
        <EnvironmentView />
      ) : settings.error ? (
        <ErrorBox error={settings.error} what="Settings" retry={settings.reload} />
      ) : !s ? (
        <Loading />
      ) : (
        <>
          {s.engine_saturation_risk && (
            <div class="banner warn" role="status">
              <div><strong>Engines may be saturated:</strong> {s.saturation_reason} ({s.saturation_flows.join(', ')}).</div>
            </div>
          )}
          {s.secret_key_missing && (
            <div class="banner warn"><div><strong>The secret key is missing:</strong> secret variables cannot be read until secret.key is restored.</div></div>
          )}
          <div class="grid cols-2">
            <Card title="Edit"><SettingsForm s={s} onSaved={setCurrent} /></Card>
            <div>
              <Card title="Server">
                <dl class="kv">
                  <dt>Address</dt><dd class="mono">{s.host}:{s.port}</dd>
                  <dt>Process</dt><dd>{s.pid}</dd>
                  <dt>Version</dt><dd>{s.version || '—'}</dd>
                  <dt>Home</dt><dd class="mono">{s.home}</dd>
                  <dt>Served directory</dt><dd class="mono">{s.served_dir ?? 'none'}</dd>
                  <dt>Runs per engine</dt><dd>{s.engine_max_runs}</dd>
                  <dt>Catch-up</dt><dd>{s.catchup_default}</dd>
                  <dt>E-mail</dt><dd>{s.email_configured ? 'configured' : 'not configured'}</dd>
                </dl>
              </Card>
              <Card title="Database and backups">
                <dl class="kv">
                  <dt>File</dt><dd class="mono">{s.database_path}</dd>
                  <dt>Size</dt><dd>{fmtBytes(s.database_bytes)} + {fmtBytes(s.wal_bytes)} log</dd>
                  <dt>Backups</dt><dd>{s.backups}</dd>
                  <dt>Last backup</dt><dd>{s.last_backup_at ? fmtTime(s.last_backup_at) : 'never'}</dd>
                </dl>
              </Card>
              <Card title="Resource pools">
                {Object.keys(s.resources).length === 0 ? (
                  <div class="muted">No resource pools.</div>
                ) : (
                  <table class="table">
                    <tbody>
                      {Object.entries(s.resources).map(([k, v]) => (
                        <tr key={k}><td class="mono">{k}</td><td>{v.used} / {v.total} in use</td></tr>
                      ))}
                    </tbody>
                  </table>
                )}
              </Card>
            </div>
          </div>
        </>
      )}
    </Page>
  );
}
