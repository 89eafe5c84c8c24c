// Requests to the server's API, relative to the page's base element so that a console served
// under a base path reaches its own server.

export class ApiError extends Error {
  constructor(
    public status: number,
    message: string,
    public body?: unknown,
  ) {
    super(message);
  }
}

type AuthListener = () => void;
const authListeners = new Set<AuthListener>();

// Called when the server answers 401: the token gate opens.
export function onUnauthorized(fn: AuthListener): () => void {
  authListeners.add(fn);
  return () => authListeners.delete(fn);
}

export function apiUrl(path: string): string {
  return new URL(path.replace(/^\//, ''), document.baseURI).toString();
}

// The base path the page is served under ("" or "/ui"), from the base element.
export function basePath(): string {
  const p = new URL(document.baseURI).pathname;
  return p.endsWith('/') ? p.slice(0, -1) : p;
}

async function errorText(res: Response): Promise<{ message: string; body: unknown }> {
  const text = await res.text();
  try {
    const body = JSON.parse(text);
    if (body && typeof body === 'object' && typeof (body as { error?: unknown }).error === 'string')
      return { message: (body as { error: string }).error, body };
    return { message: text || res.statusText, body };
  } catch {
    return { message: text || res.statusText, body: text };
  }
}

export async function request<T>(method: string, path: string, body?: unknown): Promise<T> {
  const init: RequestInit = { method, credentials: 'same-origin', headers: {} };
  if (body !== undefined) {
    init.body = JSON.stringify(body);
    (init.headers as Record<string, string>)['content-type'] = 'application/json';
  }
  let res: Response;
  try {
    res = await fetch(apiUrl(path), init);
  } catch (e) {
    throw new ApiError(0, 'The server cannot be reached.');
  }
  if (res.status === 401) authListeners.forEach((fn) => fn());
  if (!res.ok) {
    const { message, body: errBody } = await errorText(res);
    throw new ApiError(res.status, message, errBody);
  }
  // A 204 answer has no body: read it to its (empty) end so that the request completes instead of
  // being cut off when the response is dropped.
  if (res.status === 204) {
    await res.arrayBuffer().catch(() => undefined);
    return undefined as T;
  }
  const type = res.headers.get('content-type') || '';
  if (type.includes('json')) return (await res.json()) as T;
  return (await res.text()) as unknown as T;
}

export const api = {
  get: <T>(path: string) => request<T>('GET', path),
  post: <T>(path: string, body?: unknown) => request<T>('POST', path, body),
  patch: <T>(path: string, body?: unknown) => request<T>('PATCH', path, body),
  del: <T>(path: string) => request<T>('DELETE', path),
};

// The API token kept for the stream and every request, in the cookie the server reads.
export const TOKEN_COOKIE = 'tolvane_token';

export function setTokenCookie(token: string): void {
  const path = basePath() || '/';
  document.cookie = `${TOKEN_COOKIE}=${encodeURIComponent(token)}; path=${path}; SameSite=Strict`;
}

export function clearTokenCookie(): void {
  const path = basePath() || '/';
  document.cookie = `${TOKEN_COOKIE}=; path=${path}; max-age=0; SameSite=Strict`;
}

export function qs(params: Record<string, string | number | boolean | undefined | null>): string {
  const u = new URLSearchParams();
  for (const [k, v] of Object.entries(params)) if (v !== undefined && v !== null && v !== '') u.set(k, String(v));
  const s = u.toString();
  return s ? `?${s}` : '';
}
