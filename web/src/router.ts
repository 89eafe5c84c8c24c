import { useEffect, useState } from 'preact/hooks';
import { basePath } from './shared/api';

// Console routes are paths under the base path; the server answers every one with the index page.
type Listener = () => void;
const listeners = new Set<Listener>();

export function currentPath(): string {
  const base = basePath();
  let p = location.pathname;
  if (base && p.startsWith(base)) p = p.slice(base.length);
  return p || '/';
}

export function navigate(to: string, replace = false): void {
  const url = basePath() + (to.startsWith('/') ? to : `/${to}`);
  if (replace) history.replaceState(null, '', url);
  else history.pushState(null, '', url);
  listeners.forEach((l) => l());
  window.scrollTo(0, 0);
}

export function href(to: string): string {
  return basePath() + to;
}

export function usePath(): [string, URLSearchParams] {
  const [, setTick] = useState(0);
  useEffect(() => {
    const l = () => setTick((t) => t + 1);
    listeners.add(l);
    window.addEventListener('popstate', l);
    return () => {
      listeners.delete(l);
      window.removeEventListener('popstate', l);
    };
  }, []);
  return [currentPath(), new URLSearchParams(location.search)];
}

// A link that navigates without a page load.
export function linkHandler(to: string) {
  return (e: MouseEvent) => {
    if (e.button !== 0 || e.metaKey || e.ctrlKey || e.shiftKey || e.altKey) return;
    e.preventDefault();
    navigate(to);
  };
}
