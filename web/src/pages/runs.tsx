import { useEffect, useRef, useState } from 'preact/hooks';
import { ApiError, api, qs } from '../shared/api';
import { missedChanges, useStream } from '../shared/hooks';
import { ListState, ListTable } from '../shared/list_state';
import { Cut, Empty, Page, StateBadge, fmtDuration, fmtTime, stateName } from '../shared/ui';
import { Link } from '../link';
import { navigate } from '../router';

export interface Run {
  id: number;
  external_id: string;
  flow_id: number;
  flow_name: string;
  project: string;
  name: string;
  parameters: Record<string, unknown>;
  tags: string[];
  state: unknown;
  failure_count?: number;
  created_at: number;
  start_time?: number | null;
  end_time?: number | null;
  total_run_time?: number | null;
  created_by: string;
  attempt: number;
  parent_run_id?: number | null;
  schedule_id?: number | null;
  backfill_id?: number | null;
  task_counts?: Record<string, number>;
}

interface RunsPage {
  items: Run[];
  next_cursor: number | null;
}

const STATE_TYPES = ['', 'Scheduled', 'Pending', 'Running', 'Paused', 'Completed', 'Failed', 'Crashed', 'Cancelled', 'Cancelling'];

export function stateType(s: unknown): string {
  if (s && typeof s === 'object') {
    const o = s as Record<string, unknown>;
    return String(o.type ?? o.state_type ?? o.name ?? '');
  }
  return typeof s === 'string' ? s : '';
}

export function Runs({ query }: { query: URLSearchParams }) {
  const [flow, setFlow] = useState(query.get('flow') ?? '');
  const [state, setState] = useState(query.get('state_type') ?? '');
  const [name, setName] = useState(query.get('name') ?? '');
  const flowId = query.get('flow_id') ?? '';
  const backfillId = query.get('backfill_id') ?? '';
  const [items, setItems] = useState<Run[]>([]);
  const [cursor, setCursor] = useState<number | null>(null);
  const [loading, setLoading] = useState(true);
  const [error, setError] = useState<ApiError | null>(null);
  const filters = { flow, state_type: state, name, flow_id: flowId, backfill_id: backfillId };
  const key = JSON.stringify(filters);
  const seen = useRef(new Set<number>());

  // Each read of the first page is numbered: the answer of a read that a later one replaced (other
  // filters, a reconnection) is dropped. The stream's changes that come while the first page is
  // on its way are kept and laid over its rows when it lands, as that answer may predate them.
  const reading = useRef(0);
  const onTheWay = useRef<Run[] | null>(null);

  const merge = (prev: Run[], run: Run): Run[] => {
    const i = prev.findIndex((r) => r.id === run.id);
    if (i >= 0) {
      const next = prev.slice();
      next[i] = { ...prev[i], ...run };
      return next;
    }
    const matches =
      (!flow || run.flow_name === flow) && (!state || stateType(run.state) === state) &&
      (!name || (run.name ?? '').toLowerCase().includes(name.toLowerCase())) && (!flowId || String(run.flow_id) === flowId) &&
      (!backfillId || String(run.backfill_id) === backfillId);
    if (!matches || !run.flow_name || seen.current.has(run.id)) return prev;
    seen.current.add(run.id);
    return [run, ...prev];
  };

  const load = async (after: number | null) => {
    const mine = after === null ? ++reading.current : reading.current;
    if (after === null) onTheWay.current = [];
    setLoading(true);
    try {
      const page = await api.get<RunsPage>(`api/runs${qs({ ...filters, limit: 100, cursor: after ?? undefined })}`);
      if (mine !== reading.current) return;
      const changes = after === null ? onTheWay.current ?? [] : [];
      if (after === null) onTheWay.current = null;
      setItems((prev) => {
        const base = after === null ? [] : prev;
        if (after === null) seen.current = new Set();
        const fresh = page.items.filter((r) => !seen.current.has(r.id));
        fresh.forEach((r) => seen.current.add(r.id));
        return changes.reduce(merge, [...base, ...fresh]);
      });
      setCursor(page.next_cursor);
      setError(null);
    } catch (e) {
      if (mine !== reading.current) return;
      if (after === null) onTheWay.current = null;
      setError(e as ApiError);
    } finally {
      if (mine === reading.current) setLoading(false);
    }
  };

  useEffect(() => {
    const t = setTimeout(() => load(null), 150);
    const params = qs(filters);
    history.replaceState(null, '', location.pathname + params);
    return () => clearTimeout(t);
  }, [key]);

  // Live states: a changed run is updated in place; a new run that passes the filters is added on top.
  // After a (re)connection or a lag the first page is read again, as changes may have gone by unseen.
  useStream((kind, data) => {
    if (missedChanges(kind)) {
      if (reading.current > 0) load(null);  // once the first page has been asked for
      return;
    }
    if (kind !== 'run.updated' || !data || typeof data !== 'object') return;
    const run = data as Run;
    if (typeof run.id !== 'number') return;
    onTheWay.current?.push(run);
    setItems((prev) => merge(prev, run));
  });

  // The next page loads when the end of the list scrolls into view; pages already held are kept.
  const sentinel = useRef<HTMLDivElement>(null);
  const busy = useRef(false);
  busy.current = loading;
  useEffect(() => {
    const el = sentinel.current;
    if (!el || cursor === null) return;
    const obs = new IntersectionObserver((entries) => {
      if (entries.some((e) => e.isIntersecting) && !busy.current) load(cursor);
    }, { rootMargin: '600px' });
    obs.observe(el);
    return () => obs.disconnect();
  }, [cursor, key]);

  return (
    <Page title="Runs" sub="Every run, newest first. States update live.">
      <div class="filters">
        <input placeholder="Flow name" value={flow} onInput={(e) => setFlow((e.target as HTMLInputElement).value)} aria-label="Flow" />
        <select value={state} onChange={(e) => setState((e.target as HTMLSelectElement).value)} aria-label="State">
          {STATE_TYPES.map((s) => (
            <option value={s}>{s || 'Any state'}</option>
          ))}
        </select>
        <input placeholder="Run name contains" value={name} onInput={(e) => setName((e.target as HTMLInputElement).value)} aria-label="Name" />
        {flowId && <button class="btn small" onClick={() => navigate('/runs')}>Clear flow {flowId}</button>}
        {backfillId && (
          <button class="btn small" id="clear-backfill" onClick={() => navigate(flowId ? `/runs?flow_id=${flowId}` : '/runs')}>
            Clear backfill {backfillId}
          </button>
        )}
      </div>
      {/* The runs loaded so far stay in view when a later page fails or more are loading. */}
      <ListState
        error={error}
        what="Runs"
        retry={() => load(null)}
        loading={loading && items.length === 0}
        items={items}
        empty={<Empty title="No runs match">Start a run from the flows page, or change the filters.</Empty>}
        keep
      >
        <ListTable
          id="runs-table"
          head={
            <tr>
              <th>Run</th>
              <th>Flow</th>
              <th>State</th>
              <th>Created</th>
              <th>Started</th>
              <th class="num">Duration</th>
              <th>By</th>
            </tr>
          }
        >
          {items.map((r) => (
            <tr key={r.id} class="clickable" data-run={r.id} onClick={() => navigate(`/runs/${r.id}`)}>
              <td>
                <Link to={`/runs/${r.id}`}><Cut text={r.name || `#${r.id}`} /></Link>
                <span class="muted"> #{r.id}</span>
              </td>
              <td><Cut text={r.flow_name} width={32} /></td>
              <td><StateBadge state={stateName(r.state)} /></td>
              <td>{fmtTime(r.created_at)}</td>
              <td>{fmtTime(r.start_time)}</td>
              <td class="num">{fmtDuration(r.total_run_time)}</td>
              <td class="muted">{r.created_by}</td>
            </tr>
          ))}
        </ListTable>
      </ListState>
      {cursor !== null && items.length > 0 && (
        <div class="row" style={{ justifyContent: 'center' }} ref={sentinel}>
          <button class="btn" onClick={() => load(cursor)} disabled={loading}>{loading ? 'Loading…' : 'Load more'}</button>
        </div>
      )}
    </Page>
  );
}
