import { useEffect, useState } from 'preact/hooks';
import { ApiError, api, onUnauthorized, setTokenCookie } from './api';

// The token gate: opens when the server answers 401 and keeps the accepted token in the cookie
// that the server reads (the live stream can send no header of its own).
export function TokenGate({ onAdmitted }: { onAdmitted: () => void }) {
  const [open, setOpen] = useState(false);
  const [token, setToken] = useState('');
  const [error, setError] = useState('');
  const [busy, setBusy] = useState(false);
  useEffect(() => onUnauthorized(() => setOpen(true)), []);
  if (!open) return null;
  const submit = async (e: Event) => {
    e.preventDefault();
    if (!token.trim()) return;
    setBusy(true);
    setError('');
    setTokenCookie(token.trim());
    try {
      await api.get('api/server');
      setOpen(false);
      setToken('');
      onAdmitted();
    } catch (err) {
      setError(err instanceof ApiError && err.status === 401 ? 'That token was refused. Check it and try again.' : `The server could not be reached: ${(err as Error).message}`);
    } finally {
      setBusy(false);
    }
  };
  return (
    <div class="gate" role="dialog" aria-modal="true">
      <form onSubmit={submit} id="token-gate">
        <h2>This server needs its API token</h2>
        <p>Enter the token the server was started with. It is kept in a cookie for this browser.</p>
        <input
          type="password"
          name="token"
          autocomplete="current-password"
          placeholder="API token"
          value={token}
          onInput={(e) => setToken((e.target as HTMLInputElement).value)}
          autofocus
        />
        {error && <div class="err" role="alert">{error}</div>}
        <button class="btn primary" type="submit" disabled={busy}>{busy ? 'Checking…' : 'Continue'}</button>
      </form>
    </div>
  );
}
