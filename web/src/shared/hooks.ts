import { useCallback, useEffect, useRef, useState } from 'preact/hooks';
import { ApiError, api } from './api';

export interface Loaded<T> {
  data?: T;
  error?: ApiError;
  loading: boolean;
  reload: () => void;
}

// What every loaded path does when the live stream announces a database reset: it reads again,
// as anything a page shows may be gone. Only a page that follows the stream hears it.
const resetListeners = new Set<() => void>();

// Loads one API path; `every` refreshes it in the background (milliseconds), and a database reset
// reads it again.
export function useApi<T>(path: string | null, every?: number): Loaded<T> {
  const [state, setState] = useState<{ data?: T; error?: ApiError; loading: boolean }>({ loading: !!path });
  const [tick, setTick] = useState(0);
  const reload = useCallback(() => setTick((t) => t + 1), []);
  useEffect(() => {
    if (!path) return;
    let live = true;
    api
      .get<T>(path)
      .then((data) => live && setState({ data, loading: false }))
      .catch((error: ApiError) => live && setState((s) => ({ data: s.data, error, loading: false })));
    return () => {
      live = false;
    };
  }, [path, tick]);
  useEffect(() => {
    resetListeners.add(reload);
    return () => {
      resetListeners.delete(reload);
    };
  }, [reload]);
  useEffect(() => {
    if (!every) return;
    const t = setInterval(reload, every);
    return () => clearInterval(t);
  }, [every, reload]);
  return { ...state, reload };
}

type StreamHandler = (kind: string, data: unknown) => void;
const handlers = new Set<StreamHandler>();
let source: EventSource | null = null;
const KINDS = [
  'run.updated', 'task_run.updated', 'log.appended', 'event.created', 'flow.registered', 'schedule.updated',
  'rule.updated', 'variable.updated', 'artifact.updated', 'backfill.created', 'backfill.updated',
  'worker.updated', 'resync', 'database.reset', 'hello',
];

function openStream() {
  if (source) return;
  source = new EventSource(new URL('api/stream', document.baseURI).toString(), { withCredentials: true });
  for (const k of KINDS)
    source.addEventListener(k, (e) => {
      let data: unknown = null;
      try {
        data = JSON.parse((e as MessageEvent).data);
      } catch {
        /* a frame without JSON carries nothing to show */
      }
      if (k === 'database.reset') resetListeners.forEach((fn) => fn());
      handlers.forEach((h) => h(k, data));
    });
  // A lost connection (the browser tries again by itself): "offline" until the next "hello".
  source.addEventListener('error', () => handlers.forEach((h) => h('offline', null)));
}

// "hello" (the stream has just (re)connected), "resync" (it fell behind) and "database.reset" (the
// history, or everything, was deleted) tell a page that changes have gone by without events of
// their own: what it shows is read again.
export function missedChanges(kind: string): boolean {
  return kind === 'hello' || kind === 'resync' || kind === 'database.reset';
}

// Follows the server's live stream (one connection for the whole page).
export function useStream(fn: StreamHandler): void {
  const ref = useRef(fn);
  ref.current = fn;
  useEffect(() => {
    const h: StreamHandler = (k, d) => ref.current(k, d);
    handlers.add(h);
    openStream();
    return () => {
      handlers.delete(h);
    };
  }, []);
}

export function restartStream(): void {
  source?.close();
  source = null;
  if (handlers.size) openStream();
}

// The stream holds one of the browser's few connections to the server: give it back when the page
// is left (also into the back-forward cache) and open it again when the page comes back.
window.addEventListener('pagehide', () => {
  source?.close();
  source = null;
});
window.addEventListener('pageshow', (e) => {
  if ((e as PageTransitionEvent).persisted && handlers.size) openStream();
});
