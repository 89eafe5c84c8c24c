import type { ComponentChildren } from 'preact';
import { ApiError } from './api';

export { fmtAgo, fmtBytes, fmtDelta, fmtDuration, fmtTime } from './format';

const STATE_TONE: Record<string, string> = {
  Completed: 'ok', Running: 'run', Pending: 'wait', Scheduled: 'wait', Queued: 'wait', Retrying: 'warn',
  Paused: 'warn', Suspended: 'warn', Cancelling: 'warn', Failed: 'bad', Crashed: 'bad', Cancelled: 'mute',
  TimedOut: 'bad', Skipped: 'mute', Cached: 'ok',
};

export function stateName(s: unknown): string {
  if (typeof s === 'string') return s;
  if (s && typeof s === 'object') {
    const o = s as Record<string, unknown>;
    return String(o.name ?? o.type ?? o.state ?? '?');
  }
  return '?';
}

export function StateBadge({ state }: { state: unknown }) {
  const name = stateName(state);
  return <span class={`badge tone-${STATE_TONE[name] || 'mute'}`} data-state={name}>{name}</span>;
}

// A name that may be long (a run, flow, task or project name): cut with an ellipsis at `width`
// characters, the whole name on hover, so that one long name does not widen its table.
export function Cut({ text, width = 48 }: { text: string; width?: number }) {
  return <span class="cut" title={text} style={{ maxWidth: `${width}ch` }}>{text}</span>;
}

export function Badge({ tone = 'mute', children }: { tone?: string; children: ComponentChildren }) {
  return <span class={`badge tone-${tone}`}>{children}</span>;
}

export function Empty({ title, children }: { title: string; children?: ComponentChildren }) {
  return (
    <div class="empty">
      <div class="empty-title">{title}</div>
      {children && <div class="empty-body">{children}</div>}
    </div>
  );
}

export function NotAvailable({ what }: { what: string }) {
  return (
    <div class="empty notice">
      <div class="empty-title">{what} is not available on this server</div>
      <div class="empty-body">This server does not provide this endpoint yet.</div>
    </div>
  );
}

export function ErrorBox({ error, what, retry }: { error: ApiError; what: string; retry?: () => void }) {
  if (error.status === 501) return <NotAvailable what={what} />;
  if (error.status === 401) return <Empty title="Sign-in needed">Enter the API token to see {what.toLowerCase()}.</Empty>;
  return (
    <div class="error-box" role="alert">
      <div>
        <strong>{what} could not be loaded.</strong> {error.message}
        {error.status ? <span class="muted"> (HTTP {error.status})</span> : null}
      </div>
      {retry && <button class="btn small" onClick={retry}>Try again</button>}
    </div>
  );
}

export function Loading() {
  return <div class="loading" aria-busy="true"><span class="spinner" /> Loading…</div>;
}

export function Page({ title, actions, children, sub }: { title: string; sub?: ComponentChildren; actions?: ComponentChildren; children: ComponentChildren }) {
  return (
    <section class="page">
      <header class="page-head">
        <div>
          <h1>{title}</h1>
          {sub && <div class="page-sub">{sub}</div>}
        </div>
        {actions && <div class="page-actions">{actions}</div>}
      </header>
      {children}
    </section>
  );
}

export function Card({ title, children, actions }: { title?: string; children: ComponentChildren; actions?: ComponentChildren }) {
  return (
    <div class="card">
      {(title || actions) && (
        <div class="card-head">
          {title && <h2>{title}</h2>}
          {actions}
        </div>
      )}
      <div class="card-body">{children}</div>
    </div>
  );
}

// The traceback a state or event keeps in its details (the `traceback` text), or null.
export function tracebackOf(details: unknown): string | null {
  const tb = details && typeof details === 'object' ? (details as Record<string, unknown>).traceback : undefined;
  return typeof tb === 'string' && tb.trim() !== '' ? tb : null;
}

// A traceback, collapsed under the message it belongs to.
export function Traceback({ text }: { text: string }) {
  return (
    <details class="traceback">
      <summary>Traceback</summary>
      <pre>{text}</pre>
    </details>
  );
}

export function Json({ value }: { value: unknown }) {
  return <pre class="json">{JSON.stringify(value, null, 2)}</pre>;
}

export function listOf<T>(data: unknown, ...keys: string[]): T[] {
  if (Array.isArray(data)) return data as T[];
  if (data && typeof data === 'object') {
    const o = data as Record<string, unknown>;
    for (const k of [...keys, 'items', 'data', 'results']) if (Array.isArray(o[k])) return o[k] as T[];
  }
  return [];
}
