import type { ComponentChildren } from 'preact';
import { ApiError } from './api';

export function fmtTime(micros?: number | null): string {
  if (micros === undefined || micros === null) return '—';
  const d = new Date(micros / 1000);
  const now = Date.now();
  const sameDay = new Date(now).toDateString() === d.toDateString();
  return sameDay
    ? d.toLocaleTimeString(undefined, { hour12: false })
    : d.toLocaleString(undefined, { hour12: false, year: 'numeric', month: 'short', day: 'numeric', hour: '2-digit', minute: '2-digit' });
}

export function fmtAgo(micros?: number | null): string {
  if (micros === undefined || micros === null) return '—';
  const s = (Date.now() * 1000 - micros) / 1e6;
  const abs = Math.abs(s);
  const unit = abs < 60 ? `${Math.round(abs)}s` : abs < 3600 ? `${Math.round(abs / 60)}m` : abs < 86400 ? `${Math.round(abs / 3600)}h` : `${Math.round(abs / 86400)}d`;
  return s >= 0 ? `${unit} ago` : `in ${unit}`;
}

export function fmtDuration(micros?: number | null): string {
  if (micros === undefined || micros === null) return '—';
  const ms = micros / 1000;
  if (ms < 1000) return `${Math.round(ms)} ms`;
  const s = ms / 1000;
  if (s < 60) return `${s.toFixed(s < 10 ? 2 : 1)} s`;
  const m = Math.floor(s / 60);
  if (m < 60) return `${m}m ${Math.round(s % 60)}s`;
  return `${Math.floor(m / 60)}h ${m % 60}m`;
}

export function fmtBytes(n?: number | null): string {
  if (n === undefined || n === null) return '—';
  const units = ['B', 'KB', 'MB', 'GB', 'TB'];
  let v = n;
  let i = 0;
  while (v >= 1024 && i < units.length - 1) {
    v /= 1024;
    i++;
  }
  return `${v.toFixed(i === 0 ? 0 : 1)} ${units[i]}`;
}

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
