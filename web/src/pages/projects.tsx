import { useState } from 'preact/hooks';
import { ApiError, api } from '../shared/api';
import { missedChanges, useApi, useStream } from '../shared/hooks';
import { ListState, ListTable } from '../shared/list_state';
import { Badge, Cut, Empty, ErrorBox, Loading, Page, fmtAgo, fmtTime, listOf } from '../shared/ui';
import { Modal } from '../shared/modal';

interface ProjectSummary {
  name: string;
  flows: number;
  live_flows: number;
  runs: number;
  last_run_at: number | null;
  served: boolean;
}

interface ProjectPreview {
  name: string;
  flows: number;
  runs: number;
  schedules: number;
  backfills: number;
  events: number;
  matching_rules: number;
  served: boolean;
  active_runs: number;
}

// The deletion of a project: what it removes, typed confirmation, then the delete.
function DeleteDialog({ name, onClose, onDeleted }: { name: string; onClose: () => void; onDeleted: () => void }) {
  const preview = useApi<ProjectPreview>(`api/projects/${encodeURIComponent(name)}`);
  const [typed, setTyped] = useState('');
  const [error, setError] = useState('');
  const [busy, setBusy] = useState(false);
  const p = preview.data;
  const blocked = !p || p.served || p.active_runs > 0;
  const go = async (e: Event) => {
    e.preventDefault();
    setBusy(true);
    setError('');
    try {
      await api.del(`api/projects/${encodeURIComponent(name)}`);
      onDeleted();
    } catch (err) {
      setError((err as ApiError).message);
      preview.reload();
    } finally {
      setBusy(false);
    }
  };
  return (
    <Modal id="project-delete" onClose={onClose}>
      <h2>Delete project {name}</h2>
      {preview.error ? (
        <ErrorBox error={preview.error} what="The project" />
      ) : !p ? (
        <Loading />
      ) : (
        <form onSubmit={go}>
          <p class="muted">This removes the project's flows with every run, log line, event, schedule and backfill. It cannot be undone.</p>
          <dl class="kv" style={{ marginBottom: 14 }}>
            <dt>Flows</dt><dd>{p.flows}</dd>
            <dt>Runs</dt><dd>{p.runs.toLocaleString()}</dd>
            <dt>Schedules</dt><dd>{p.schedules}</dd>
            <dt>Backfills</dt><dd>{p.backfills}</dd>
            <dt>Events</dt><dd>{p.events.toLocaleString()}</dd>
            <dt>Rules naming it</dt><dd>{p.matching_rules}{p.matching_rules ? <span class="muted"> (kept; they will match nothing)</span> : null}</dd>
          </dl>
          {p.served && <div class="banner warn">This project is being served. Stop serving its flows before deleting it.</div>}
          {p.active_runs > 0 && <div class="banner warn">{p.active_runs} of its runs are in progress. Wait for them or cancel them first.</div>}
          {!blocked && (
            <label class="field">Type the project's name to confirm
              <input value={typed} onInput={(e) => setTyped((e.target as HTMLInputElement).value)} autoComplete="off" />
            </label>
          )}
          {error && <div class="error-box">{error}</div>}
          <div class="row">
            <button class="btn danger" type="submit" disabled={blocked || typed !== name || busy}>{busy ? 'Deleting…' : 'Delete project'}</button>
            <button class="btn" type="button" onClick={onClose}>Cancel</button>
          </div>
        </form>
      )}
    </Modal>
  );
}

export function Projects() {
  const list = useApi<ProjectSummary[]>('api/projects');
  const [deleting, setDeleting] = useState<string | null>(null);
  const [done, setDone] = useState('');
  useStream((kind) => {
    if (kind === 'flow.registered' || missedChanges(kind)) list.reload();
  });
  const items = listOf<ProjectSummary>(list.data, 'projects');
  return (
    <Page title="Projects" sub="Flows grouped by the project they belong to.">
      {done && <div class="banner info" role="status">{done}</div>}
      <ListState
        error={list.error}
        what="Projects"
        retry={list.reload}
        loading={!list.data}
        items={items}
        empty={<Empty title="No projects yet">A project appears when its first flow is registered.</Empty>}
      >
        <ListTable
          id="projects-table"
          head={
            <tr>
              <th>Project</th>
              <th class="num">Flows</th>
              <th class="num">Runs</th>
              <th>Last run</th>
              <th />
            </tr>
          }
        >
          {items.map((p) => (
            <tr key={p.name} data-project={p.name}>
              <td>
                <strong><Cut text={p.name} width={40} /></strong> {p.served ? <Badge tone="ok">served</Badge> : <Badge>not served</Badge>}
              </td>
              <td class="num">
                {p.flows}
                {p.live_flows !== p.flows && <span class="muted"> ({p.live_flows} live)</span>}
              </td>
              <td class="num">{p.runs.toLocaleString()}</td>
              <td>{p.last_run_at ? <span title={fmtTime(p.last_run_at)}>{fmtAgo(p.last_run_at)}</span> : <span class="muted">never</span>}</td>
              <td class="num">
                <div class="row" style={{ justifyContent: 'flex-end' }}>
                  <button
                    class="btn small danger"
                    disabled={p.served}
                    title={p.served ? 'A served project cannot be deleted' : undefined}
                    onClick={() => setDeleting(p.name)}
                  >
                    Delete
                  </button>
                </div>
              </td>
            </tr>
          ))}
        </ListTable>
      </ListState>
      {deleting && (
        <DeleteDialog
          name={deleting}
          onClose={() => setDeleting(null)}
          onDeleted={() => {
            setDone(`Project ${deleting} was deleted.`);
            setDeleting(null);
            list.reload();
          }}
        />
      )}
    </Page>
  );
}
