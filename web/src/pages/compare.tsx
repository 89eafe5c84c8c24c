import { useState } from 'preact/hooks';
import { qs } from '../shared/api';
import { useApi } from '../shared/hooks';
import { ListState, ListTable } from '../shared/list_state';
import { Badge, Card, Empty, ErrorBox, Loading, Page, StateBadge, fmtDelta, fmtDuration, fmtTime, stateName } from '../shared/ui';
import { Link } from '../link';
import { navigate } from '../router';
import type { Run } from './runs';
import { Modal } from '../shared/modal';

interface ValueDiff {
  key: string;
  left: unknown;
  right: unknown;
  changed: boolean;
}
interface TaskSide {
  id: number;
  state: unknown;
  duration: number | null;
}
interface TaskDiff {
  key: string;
  name: string;
  left: TaskSide | null;
  right: TaskSide | null;
  state_changed: boolean;
  delta: number | null;
}
interface ArtifactDiff {
  key: string | null;
  kind: string;
  left: number | null;
  right: number | null;
  changed: boolean;
}
interface Comparison {
  left: Run;
  right: Run;
  same_flow: boolean;
  parameters: ValueDiff[];
  attributes: ValueDiff[];
  duration: { left: number | null; right: number | null; delta: number | null };
  tasks: TaskDiff[];
  first_divergence: string | null;
  new_errors: string[];
  artifacts: ArtifactDiff[];
  summary: Record<string, number>;
}

function show(v: unknown): string {
  if (v === null || v === undefined) return '—';
  return typeof v === 'string' ? v : JSON.stringify(v);
}

const count = (n: number, one: string, many: string) => `${n} ${n === 1 ? one : many}`;

function Values({ title, diffs }: { title: string; diffs: ValueDiff[] }) {
  const [all, setAll] = useState(false);
  const changed = diffs.filter((d) => d.changed);
  const shown = all ? diffs : changed;
  return (
    <Card
      title={title}
      actions={diffs.length > changed.length && <button class="btn small" onClick={() => setAll(!all)}>{all ? 'Changed only' : `Show all ${diffs.length}`}</button>}
    >
      {diffs.length === 0 ? (
        <div class="muted">Neither run has any.</div>
      ) : shown.length === 0 ? (
        <div class="muted">All {diffs.length} the same.</div>
      ) : (
        <div class="flush">
          <table class="table">
            <thead><tr><th>Key</th><th>Baseline</th><th>This run</th></tr></thead>
            <tbody>
              {shown.map((d) => (
                <tr key={d.key} class={d.changed ? 'changed' : ''}>
                  <td class="mono">{d.key}</td>
                  <td class="mono">{show(d.left)}</td>
                  <td class="mono">{show(d.right)}</td>
                </tr>
              ))}
            </tbody>
          </table>
        </div>
      )}
    </Card>
  );
}

function Side({ label, run }: { label: string; run: Run }) {
  return (
    <div class="stat">
      <div class="label">{label}</div>
      <div class="row" style={{ marginTop: 6 }}>
        <Link to={`/runs/${run.id}`}>{run.name || `#${run.id}`}</Link>
        <StateBadge state={stateName(run.state)} />
      </div>
      <div class="muted">{run.flow_name} · #{run.id} · {fmtTime(run.created_at)}</div>
    </div>
  );
}

export function Compare({ query }: { query: URLSearchParams }) {
  const ids = query.get('ids') ?? '';
  const cmp = useApi<Comparison>(ids ? `api/runs/compare${qs({ ids })}` : null);
  if (!ids) return <Page title="Compare runs"><Empty title="No runs to compare">Open a run and choose Compare.</Empty></Page>;
  if (cmp.error) return <Page title="Compare runs"><ErrorBox error={cmp.error} what="The comparison" retry={cmp.reload} /></Page>;
  if (!cmp.data) return <Page title="Compare runs"><Loading /></Page>;
  const c = cmp.data;
  const s = c.summary;
  const swap = () => navigate(`/runs/compare${qs({ ids: `${c.right.id},${c.left.id}` })}`);
  return (
    <Page title="Compare runs" sub="What changed from the baseline to this run." actions={<button class="btn" onClick={swap}>Swap</button>}>
      <div class="grid cols-2" id="compare-sides">
        <Side label="Baseline" run={c.left} />
        <Side label="This run" run={c.right} />
      </div>
      {!c.same_flow && <div class="banner warn" style={{ marginTop: 16 }}>These runs belong to different flows.</div>}
      <Card title="Summary">
        <div class="row" id="compare-summary">
          <Badge tone={s.parameters_changed ? 'warn' : 'mute'}>{count(s.parameters_changed, 'parameter', 'parameters')} changed</Badge>
          <Badge tone={s.attributes_changed ? 'warn' : 'mute'}>{count(s.attributes_changed, 'attribute', 'attributes')} changed</Badge>
          <Badge tone={s.tasks_state_changed ? 'warn' : 'mute'}>{count(s.tasks_state_changed, 'task', 'tasks')} changed state</Badge>
          <Badge tone={s.tasks_duration_changed ? 'warn' : 'mute'}>{count(s.tasks_duration_changed, 'task duration', 'task durations')} changed</Badge>
          <Badge tone={s.new_errors ? 'bad' : 'mute'}>{count(s.new_errors, 'new error', 'new errors')}</Badge>
          <Badge tone={s.artifacts_changed ? 'warn' : 'mute'}>{count(s.artifacts_changed, 'artifact', 'artifacts')} changed</Badge>
        </div>
        <dl class="kv" style={{ marginTop: 12 }}>
          <dt>Duration</dt>
          <dd>{fmtDuration(c.duration.left)} → {fmtDuration(c.duration.right)} <span class="muted">({fmtDelta(c.duration.delta)})</span></dd>
          <dt>First divergence</dt>
          <dd>{c.first_divergence ? <span class="mono">{c.first_divergence}</span> : <span class="muted">none</span>}</dd>
        </dl>
      </Card>
      <Values title="Parameters" diffs={c.parameters} />
      <Values title="Attributes" diffs={c.attributes} />
      <Card title="Tasks">
        {c.tasks.length === 0 ? (
          <div class="muted">Neither run ran a task.</div>
        ) : (
          <div class="flush">
            <table class="table" id="compare-tasks">
              <thead><tr><th>Task</th><th>Baseline</th><th>This run</th><th class="num">Change</th></tr></thead>
              <tbody>
                {c.tasks.map((t) => (
                  <tr key={t.key} class={t.state_changed || !t.left || !t.right ? 'changed' : ''}>
                    <td>{t.name}{t.key !== t.name && <span class="muted mono"> {t.key}</span>}</td>
                    <td>{t.left ? <><StateBadge state={stateName(t.left.state)} /> <span class="muted">{fmtDuration(t.left.duration)}</span></> : <span class="muted">not run</span>}</td>
                    <td>{t.right ? <><StateBadge state={stateName(t.right.state)} /> <span class="muted">{fmtDuration(t.right.duration)}</span></> : <span class="muted">not run</span>}</td>
                    <td class="num">{fmtDelta(t.delta)}</td>
                  </tr>
                ))}
              </tbody>
            </table>
          </div>
        )}
      </Card>
      <Card title="New errors">
        {c.new_errors.length === 0 ? (
          <div class="muted">No error that the baseline did not have.</div>
        ) : (
          <div class="logs">{c.new_errors.map((e, i) => <div class="line lvl-ERROR" key={i} style={{ gridTemplateColumns: '1fr' }}>{e}</div>)}</div>
        )}
      </Card>
      <Card title="Artifacts">
        {c.artifacts.length === 0 ? (
          <div class="muted">Neither run has artifacts.</div>
        ) : (
          <div class="flush">
            <table class="table">
              <thead><tr><th>Artifact</th><th>Kind</th><th>Baseline</th><th>This run</th><th /></tr></thead>
              <tbody>
                {c.artifacts.map((a, i) => (
                  <tr key={i} class={a.changed ? 'changed' : ''}>
                    <td>{a.key ?? <span class="muted">no key</span>}</td>
                    <td>{a.kind}</td>
                    <td>{a.left ? `#${a.left}` : <span class="muted">absent</span>}</td>
                    <td>{a.right ? `#${a.right}` : <span class="muted">absent</span>}</td>
                    <td>{a.changed ? <Badge tone="warn">changed</Badge> : <Badge>same</Badge>}</td>
                  </tr>
                ))}
              </tbody>
            </table>
          </div>
        )}
      </Card>
    </Page>
  );
}

// The dialog of a run page that picks the baseline to compare the run with.
export function ComparePicker({ run, onClose }: { run: Run; onClose: () => void }) {
  const runs = useApi<{ items: Run[] }>(`api/runs${qs({ flow_id: run.flow_id, limit: 20 })}`);
  const [other, setOther] = useState('');
  const go = (id: number) => {
    onClose();
    navigate(`/runs/compare${qs({ ids: `${id},${run.id}` })}`);
  };
  const list = (runs.data?.items ?? []).filter((r) => r.id !== run.id);
  return (
    <Modal id="compare-picker" onClose={onClose}>
      <h2>Compare with another run</h2>
      <p class="muted">Choose the baseline: the comparison shows what changed from it to this run.</p>
      <ListState
        error={runs.error}
        what="Runs"
        loading={!runs.data}
        items={list}
        empty={<div class="muted">No other run of {run.flow_name}.</div>}
      >
        <ListTable frame="none">
          {list.map((r) => (
            <tr key={r.id} class="clickable" data-run={r.id} onClick={() => go(r.id)}>
              <td>{r.name || `#${r.id}`}</td>
              <td><StateBadge state={stateName(r.state)} /></td>
              <td class="muted">{fmtTime(r.created_at)}</td>
            </tr>
          ))}
        </ListTable>
      </ListState>
      <form
        class="row"
        style={{ marginTop: 12 }}
        onSubmit={(e) => {
          e.preventDefault();
          const id = Number(other);
          if (Number.isInteger(id) && id > 0 && id !== run.id) go(id);
        }}
      >
        <input placeholder="or a run id" value={other} inputMode="numeric" onInput={(e) => setOther((e.target as HTMLInputElement).value)} />
        <button class="btn" type="submit" disabled={!/^\d+$/.test(other) || Number(other) === run.id}>Compare</button>
        <span class="spacer" />
        <button class="btn" type="button" onClick={onClose}>Close</button>
      </form>
    </Modal>
  );
}
