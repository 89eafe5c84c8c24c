// Backfills in the console: the dialog that plans one with a dry run and creates it, and the
// flow's backfill history, each line linking to that backfill's runs.
import { useEffect, useRef, useState } from 'preact/hooks';
import { ApiError, api } from './api';
import { missedChanges, useApi, useStream } from './hooks';
import { ErrorBox, listOf } from './ui';
import { Link } from '../link';
import { dateParameters, planRange } from './backfill_plan';
import type { PlanPreview } from './backfill_plan';
import { Modal } from './modal';
import type { Flow } from '../pages/flows';

interface BackfillStatus {
  id: number;
  parameter: string;
  start_value: string;
  end_value: string;
  total: number;
  concurrency: number;
  cancelled: boolean;
  created_at: number;
  counts: Record<string, number>;
  tag: string;
}

// A step in the largest whole unit: "day", "2 days", "12 hours", "90 seconds".
export function fmtStep(secs: number): string {
  const units: [number, string][] = [[604800, 'week'], [86400, 'day'], [3600, 'hour'], [60, 'minute'], [1, 'second']];
  for (const [size, name] of units) {
    if (secs >= size && Number.isInteger(secs / size)) {
      const n = secs / size;
      return n === 1 ? name : `${n} ${name}s`;
    }
  }
  return `${secs} seconds`;
}

// How a backfill's runs ended, by the state names its counts are kept under: only completed runs
// count as done ("6 completed, 3,647 cancelled of 3,653"); runs still to start or running make up
// the rest of the total.
const OUTCOMES: [string, string[]][] = [
  ['completed', ['Completed', 'Cached', 'Replayed']],
  ['skipped', ['Skipped']],
  ['failed', ['Failed', 'TimedOut']],
  ['crashed', ['Crashed']],
  ['cancelled', ['Cancelled']],
];

function backfillOutcome(b: BackfillStatus): { line: string; ended: number } {
  let ended = 0;
  const parts: string[] = [];
  for (const [word, names] of OUTCOMES) {
    const n = names.reduce((sum, name) => sum + (b.counts[name] ?? 0), 0);
    ended += n;
    if (n > 0 || word === 'completed') parts.push(`${n.toLocaleString()} ${word}`);
  }
  return { line: `${parts.join(', ')} of ${b.total.toLocaleString()}`, ended };
}

function BackfillHistory({ flow, tick }: { flow: Flow; tick: number }) {
  const list = useApi<BackfillStatus[]>(`api/flows/${flow.id}/backfills`);
  useEffect(() => {
    if (tick) list.reload();
  }, [tick]);
  const [err, setErr] = useState('');
  // A backfill's line moves on as its runs end: a change of one of the flow's backfill runs reads
  // the list again, at most once in half a second (a cancelled backfill changes thousands at once).
  const pending = useRef<number | undefined>(undefined);
  useEffect(() => () => window.clearTimeout(pending.current), []);
  useStream((kind, data) => {
    if (kind === 'backfill.created' || kind === 'backfill.updated' || missedChanges(kind)) list.reload();
    const run = data as { flow_id?: number; backfill_id?: number | null } | null;
    if (kind === 'run.updated' && run && run.flow_id === flow.id && typeof run.backfill_id === 'number' &&
        pending.current === undefined) {
      pending.current = window.setTimeout(() => {
        pending.current = undefined;
        list.reload();
      }, 500);
    }
  });
  const cancel = async (b: BackfillStatus) => {
    setErr('');
    try {
      await api.post(`api/backfills/${b.id}/cancel`);
      list.reload();
    } catch (e) {
      setErr((e as Error).message);
    }
  };
  const items = listOf<BackfillStatus>(list.data);
  if (list.error) return list.error.status === 501 ? null : <ErrorBox error={list.error} what="Backfills" />;
  if (!items.length) return null;
  return (
    <div style={{ marginTop: 14 }}>
      <h3 class="sub-head">Backfills of this flow</h3>
      {err && <div class="error-box">{err}</div>}
      <table class="table" id="backfill-list">
        <tbody>
          {items.slice(0, 5).map((b) => {
            const { line, ended } = backfillOutcome(b);
            return (
              <tr key={b.id} data-backfill={b.id}>
                <td>#{b.id} <span class="mono">{b.start_value} → {b.end_value}</span></td>
                <td class="muted backfill-outcome">{line}</td>
                <td class="num">
                  <Link to={`/runs?flow_id=${flow.id}&backfill_id=${b.id}`}>Runs</Link>{' '}
                  {!b.cancelled && ended < b.total && <button class="btn small" onClick={() => cancel(b)}>Cancel</button>}
                </td>
              </tr>
            );
          })}
        </tbody>
      </table>
    </div>
  );
}

// A backfill: one run per value of a date or date-time parameter; offered only on a flow that has
// one (`canBackfill`). The dry run (worked out here
// with the server's planning rules) comes first and shows what would be created; only then can
// the runs be created.
export function Backfill({ flow, onClose }: { flow: Flow; onClose: () => void }) {
  const params = dateParameters(flow.parameter_schema);
  const [parameter, setParameter] = useState(params[0]?.name ?? '');
  const [start, setStart] = useState('');
  const [end, setEnd] = useState('');
  const [interval, setStep] = useState('1d');
  const [concurrency, setConcurrency] = useState('1');
  const [missingOnly, setMissingOnly] = useState(false);
  const [reverse, setReverse] = useState(false);
  const [force, setForce] = useState(false);
  const [plan, setPlan] = useState<{ key: string; preview: PlanPreview } | null>(null);
  const [error, setError] = useState('');
  const [created, setCreated] = useState<BackfillStatus | null>(null);
  const [busy, setBusy] = useState(false);
  const [tick, setTick] = useState(0);
  const kind = params.find((p) => p.name === parameter)?.kind ?? 'date';
  const conc = Number(concurrency);
  const body = {
    parameter, start: start.trim(), end: end.trim(), interval: interval.trim() || undefined,
    concurrency: Number.isInteger(conc) && conc >= 1 ? conc : 1,
    missing_only: missingOnly, reverse, force,
  };
  const key = JSON.stringify(body);
  const dryRun = (e: Event) => {
    e.preventDefault();
    setError('');
    setCreated(null);
    if (!Number.isInteger(conc) || conc < 1) return setError('Concurrency is a whole number, at least 1.');
    const p = planRange(kind, body.start, body.end, interval, reverse);
    if (typeof p === 'string') {
      setPlan(null);
      return setError(p);
    }
    setPlan({ key, preview: p });
  };
  const create = async () => {
    setError('');
    setBusy(true);
    try {
      const status = await api.post<BackfillStatus>(`api/flows/${flow.id}/backfill`, body);
      setCreated(status);
      setPlan(null);
      setTick((t) => t + 1);
    } catch (e) {
      setError(notAvailable(e, 'Backfills'));
    } finally {
      setBusy(false);
    }
  };
  const current = plan && plan.key === key ? plan.preview : null;
  const set = (fn: (v: string) => void) => (e: Event) => fn((e.target as HTMLInputElement).value);
  return (
    <Modal id="backfill-dialog" onClose={onClose}>
      <h2>Backfill {flow.name}</h2>
      <p class="muted">One run per value of a date or datetime parameter over a past range. A dry run comes first and creates nothing.</p>
      <form onSubmit={dryRun} id="backfill-form">
        <label class="field">Parameter
          <select name="parameter" value={parameter} onChange={set(setParameter)}>
            {params.map((p) => <option value={p.name}>{p.name} ({p.kind})</option>)}
          </select>
        </label>
        <div class="grid cols-2-tight">
          <label class="field">From<input name="start" required value={start} placeholder={kind === 'date' ? 'YYYY-MM-DD' : 'YYYY-MM-DDTHH:MM:SSZ'} onInput={set(setStart)} /></label>
          <label class="field">To (inclusive)<input name="end" required value={end} placeholder={kind === 'date' ? 'YYYY-MM-DD' : 'YYYY-MM-DDTHH:MM:SSZ'} onInput={set(setEnd)} /></label>
          <label class="field">Step<input name="interval" value={interval} placeholder="1d" onInput={set(setStep)} /><span class="hint">Seconds, or 30m, 12h, 1d, 1w.</span></label>
          <label class="field">Runs at once<input name="concurrency" value={concurrency} inputMode="numeric" onInput={set(setConcurrency)} /></label>
        </div>
        <label class="check"><input type="checkbox" checked={missingOnly} onChange={(e) => setMissingOnly((e.target as HTMLInputElement).checked)} /> Only values without a completed run</label>
        <label class="check"><input type="checkbox" checked={reverse} onChange={(e) => setReverse((e.target as HTMLInputElement).checked)} /> Newest value first</label>
        <label class="check"><input type="checkbox" checked={force} onChange={(e) => setForce((e.target as HTMLInputElement).checked)} /> Restate: ignore targets, caches and checkpoints</label>
        {error && <div class="error-box" style={{ marginTop: 10 }}>{error}</div>}
        {current && (
          <div class="banner info" id="backfill-plan" style={{ marginTop: 10, display: 'block' }}>
            <div>
              <strong>Dry run: {current.count.toLocaleString()} run{current.count === 1 ? '' : 's'}</strong>{current.capped ? ' (the most one backfill takes)' : ''}, from <span class="mono">{current.first}</span> to <span class="mono">{current.last}</span>, one every {fmtStep(current.intervalSecs)}. Nothing was created.
            </div>
            {kind === 'date' && current.intervalSecs % 86400 !== 0 && (
              <div class="muted">The step is not a whole number of days, so some dates come more than once.</div>
            )}
            {missingOnly && <div class="muted">Values whose latest run completed are left out when the runs are created, so there may be fewer.</div>}
          </div>
        )}
        {created && (
          <div class="banner info" id="backfill-created" style={{ marginTop: 10 }}>
            <div>Backfill #{created.id} created with {created.total} runs.</div>
            <Link to={`/runs?flow_id=${flow.id}&backfill_id=${created.id}`}>See the runs</Link>
          </div>
        )}
        <div class="row" style={{ marginTop: 12 }}>
          <button class="btn" type="submit" id="backfill-dry-run">Dry run</button>
          <button class="btn primary" type="button" id="backfill-create" onClick={create} disabled={!current || busy}>
            {busy ? 'Creating…' : current ? `Create ${current.count.toLocaleString()} runs` : 'Create runs'}
          </button>
          <span class="spacer" />
          <button class="btn" type="button" onClick={onClose}>Close</button>
        </div>
      </form>
      <BackfillHistory flow={flow} tick={tick} />
    </Modal>
  );
}

// Whether a flow can be backfilled: it has a date or date-time parameter to run over.
export function canBackfill(flow: Flow): boolean {
  return dateParameters(flow.parameter_schema).length > 0;
}

function notAvailable(e: unknown, what: string): string {
  return (e as ApiError).status === 501 ? `${what} is not available on this server.` : (e as Error).message;
}
