import { useEffect, useRef, useState } from 'preact/hooks';
import { api } from '../shared/api';
import { missedChanges, useApi, useStream } from '../shared/hooks';
import { ListState, ListTable } from '../shared/list_state';
import { Badge, Cut, Empty, Json, Page, fmtAgo, fmtTime, listOf } from '../shared/ui';
import { Link } from '../link';
import { Modal } from '../shared/modal';

interface Event {
  id: number;
  name: string;
  occurred: number;
  run_id?: number | null;
  flow_id?: number | null;
  payload?: unknown;
}
// A stored rule: its specification (match, actions, guards) and its row fields.
interface Rule {
  id: number;
  name: string;
  enabled: boolean;
  source: string;
  module?: string | null;
  fire_count: number;
  last_fired?: number | null;
  when?: unknown;
  do?: unknown[];
  once?: string;
  cooldown_seconds?: number;
  max_per_minute?: number;
  allow_self?: boolean;
  after_consecutive?: number;
  unless?: unknown;
  within?: number | null;
  at?: unknown;
}

// The parts of a rule's specification that a change may replace, in the order they are shown. A
// null `unless`, `within` or `at` in the change removes it; `after_consecutive` is set only when
// the rule is created.
const EDITABLE = ['when', 'do', 'once', 'cooldown_seconds', 'max_per_minute', 'allow_self', 'unless', 'within', 'at'] as const;
const REMOVABLE = new Set<string>(['unless', 'within', 'at']);

function editableSpec(rule: Rule): Record<string, unknown> {
  const out: Record<string, unknown> = {};
  const row = rule as unknown as Record<string, unknown>;
  for (const k of EDITABLE) {
    const v = row[k];
    if (v === undefined || (v === null && !REMOVABLE.has(k))) continue;
    out[k] = v;
  }
  // An action is shown with the keys it sets: the unset ones (null) are left out, as a change
  // that leaves them out sets them to nothing too.
  if (Array.isArray(out.do))
    out.do = out.do.map((a) =>
      a && typeof a === 'object' && !Array.isArray(a)
        ? Object.fromEntries(Object.entries(a as Record<string, unknown>).filter(([, v]) => v !== null))
        : a,
    );
  return out;
}

export function Events() {
  const events = useApi<unknown>('api/events?limit=100');
  const [open, setOpen] = useState<number | null>(null);
  useStream((kind) => {
    if (kind === 'event.created' || missedChanges(kind)) events.reload();
  });
  const list = listOf<Event>(events.data, 'events');
  return (
    <Page title="Events" sub="What happened, newest first.">
      <ListState
        error={events.error}
        what="Events"
        retry={events.reload}
        loading={!events.data}
        items={list}
        empty={<Empty title="No events yet">Runs, schedules and flows record events as they change.</Empty>}
      >
        <ListTable id="events-table" head={<tr><th>When</th><th>Event</th><th>Run</th><th /></tr>}>
          {list.map((e) => (
            <>
              <tr key={e.id}>
                <td>{fmtTime(e.occurred)}</td>
                <td class="mono">{e.name}</td>
                <td>{e.run_id ? <Link to={`/runs/${e.run_id}`}>#{e.run_id}</Link> : '—'}</td>
                <td class="num"><button class="btn small" onClick={() => setOpen(open === e.id ? null : e.id)}>{open === e.id ? 'Hide' : 'Details'}</button></td>
              </tr>
              {open === e.id && (
                <tr><td colSpan={4}><Json value={e.payload ?? e} /></td></tr>
              )}
            </>
          ))}
        </ListTable>
      </ListState>
    </Page>
  );
}

function RuleEditor({ rule, onClose }: { rule: Rule; onClose: () => void }) {
  const fromCode = rule.source === 'code';
  const [text, setText] = useState(JSON.stringify(editableSpec(rule), null, 2));
  const [result, setResult] = useState<unknown>(null);
  const [error, setError] = useState('');
  const save = async () => {
    setError('');
    let change: unknown;
    try {
      change = JSON.parse(text);
    } catch (e) {
      setError(`Not valid JSON: ${(e as Error).message}`);
      return;
    }
    if (!change || typeof change !== 'object' || Array.isArray(change)) {
      setError('The rule is a JSON object with its when, do and guards.');
      return;
    }
    try {
      await api.patch(`api/rules/${rule.id}`, change);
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
      <div id="rule-editor">
        <h2>Rule {rule.name}</h2>
        <p class="muted">
          {fromCode
            ? `Declared in ${rule.module ?? 'the flow code'}: change it there. Here it can only be switched on or off.`
            : 'What it matches (when), what it does (do) and its guards. A null unless, within or at removes it.'}
        </p>
        <textarea name="rule-spec" value={text} readOnly={fromCode} onInput={(e) => setText((e.target as HTMLTextAreaElement).value)} rows={18} />
        {error && <div class="error-box" role="alert">{error}</div>}
        {result !== null && <Json value={result} />}
        <div class="row" style={{ marginTop: 12 }}>
          <button class="btn" onClick={test}>Dry run</button>
          {!fromCode && <button class="btn primary" id="rule-save" onClick={save}>Save</button>}
          <button class="btn" onClick={onClose}>Close</button>
        </div>
      </div>
    </Modal>
  );
}

// One action's outcome in a firing: "pending" until it is known, then "completed" or "failed"
// (with its error), or "suppressed" while the scheduler-wide pause suppresses rules.
interface Outcome {
  index: number;
  kind: string;
  status: string;
  error?: string;
}
interface Firing {
  id: number;
  timestamp: number;
  outcomes: Outcome[];
}

// What the last firing's actions came to, when any of them did not complete: "last firing: all 2
// actions failed: Could not resolve host ..." (every error on hover), "... suppressed" or "... 1
// action under way".
function LastFiring({ rule }: { rule: Rule }) {
  const firings = useApi<Firing[]>(rule.fire_count > 0 ? `api/rules/${rule.id}/firings` : null);
  // Read again after each firing (the rule's counters change once all its actions are done).
  const seen = useRef(`${rule.fire_count}:${rule.last_fired}`);
  useEffect(() => {
    const now = `${rule.fire_count}:${rule.last_fired}`;
    if (now !== seen.current && rule.fire_count > 0) firings.reload();
    seen.current = now;
  }, [rule.fire_count, rule.last_fired]);
  const last = listOf<Firing>(firings.data)[0];
  if (!last) return null;
  const outcomes = Array.isArray(last.outcomes) ? last.outcomes : [];
  const n = outcomes.length;
  const failed = outcomes.filter((o) => o.status === 'failed');
  const actions = (k: number) => `${k} action${k === 1 ? '' : 's'}`;
  if (failed.length > 0) {
    const errors = failed.map((o) => `${o.kind} (action ${o.index + 1}): ${o.error ?? 'failed'}`);
    return (
      <div class="last-firing failed" title={errors.join('\n')}>
        last firing: {failed.length === n ? (n === 1 ? 'its action failed' : `all ${n} actions failed`) : `${failed.length} of ${actions(n)} failed`}
        {failed[0].error ? `: ${failed[0].error}` : ''}
      </div>
    );
  }
  const suppressed = outcomes.filter((o) => o.status === 'suppressed').length;
  if (suppressed > 0) return <div class="last-firing muted">last firing: {suppressed === n ? 'suppressed' : `${actions(suppressed)} suppressed`}</div>;
  const pending = outcomes.filter((o) => o.status === 'pending').length;
  if (pending > 0) return <div class="last-firing muted">last firing: {actions(pending)} under way</div>;
  return null;
}

export function Rules() {
  const rules = useApi<unknown>('api/rules');
  const [edit, setEdit] = useState<Rule | null>(null);
  useStream((kind) => {
    if (kind === 'rule.updated' || missedChanges(kind)) rules.reload();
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
      <ListState
        error={rules.error}
        what="Rules"
        retry={rules.reload}
        loading={!rules.data}
        items={list}
        empty={<Empty title="No rules yet">Rules declared with flows, or created through the API, appear here.</Empty>}
      >
        <ListTable id="rules-table" head={<tr><th>Rule</th><th>Source</th><th>Fired</th><th>Enabled</th><th /></tr>}>
          {list.map((r) => (
            <tr key={r.id} data-rule={r.id}>
              <td><Cut text={r.name} />{r.module && <div class="muted mono"><Cut text={r.module} /></div>}</td>
              <td class="muted">{r.source}</td>
              <td class="rule-fired">
                {r.fire_count}{r.last_fired ? <span class="muted"> (last {fmtAgo(r.last_fired)})</span> : null}
                <LastFiring rule={r} />
              </td>
              <td>
                <label class="row"><input type="checkbox" checked={r.enabled} onChange={() => toggle(r)} /> {r.enabled ? <Badge tone="ok">on</Badge> : <Badge>off</Badge>}</label>
              </td>
              <td class="num"><button class="btn small rule-edit" onClick={() => setEdit(r)}>{r.source === 'code' ? 'View' : 'Edit'}</button></td>
            </tr>
          ))}
        </ListTable>
      </ListState>
      {edit && <RuleEditor rule={edit} onClose={() => { setEdit(null); rules.reload(); }} />}
    </Page>
  );
}
