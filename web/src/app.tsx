import { useEffect, useState } from 'preact/hooks';
import { TokenGate } from './shared/gate';
import { restartStream, useApi, useStream } from './shared/hooks';
import { Link } from './link';
import { usePath } from './router';
import { Overview } from './pages/overview';
import { FlowDetail, Flows } from './pages/flows';
import { Runs } from './pages/runs';
import { RunDetail } from './pages/run';
import { Schedules } from './pages/schedules';
import { Events, Rules } from './pages/events';
import { Variables } from './pages/variables';
import { Queue } from './pages/queue';
import { Workers } from './pages/workers';
import { Settings } from './pages/settings';
import { Database } from './pages/database';
import { Projects } from './pages/projects';
import { Compare } from './pages/compare';
import { Empty, Page } from './shared/ui';

interface ServerInfo {
  title?: string;
  version?: string;
}

const NAV: [string, string, string][] = [
  ['Overview', '/', 'overview'],
  ['Projects', '/projects', 'projects'],
  ['Flows', '/flows', 'flows'],
  ['Runs', '/runs', 'runs'],
  ['Schedules', '/schedules', 'schedules'],
  ['Events', '/events', 'events'],
  ['Rules', '/rules', 'rules'],
  ['Variables', '/variables', 'variables'],
  ['Queue', '/queue', 'queue'],
  ['Workers', '/workers', 'workers'],
  ['Settings', '/settings', 'settings'],
  ['Database', '/database', 'database'],
];

function route(path: string, query: URLSearchParams) {
  const m = (re: RegExp) => path.match(re);
  let r;
  if (path === '/' || path === '') return <Overview />;
  if (path === '/flows') return <Flows />;
  if ((r = m(/^\/flows\/(\d+)$/))) return <FlowDetail id={Number(r[1])} />;
  if (path === '/runs') return <Runs query={query} />;
  if (path === '/runs/compare') return <Compare query={query} />;
  if ((r = m(/^\/runs\/(\d+)$/))) return <RunDetail key={r[1]} id={Number(r[1])} />;
  if (path === '/projects') return <Projects />;
  if (path === '/schedules') return <Schedules />;
  if (path === '/events') return <Events />;
  if (path === '/rules') return <Rules />;
  if (path === '/variables') return <Variables />;
  if (path === '/queue') return <Queue />;
  if (path === '/workers') return <Workers />;
  if (path === '/settings') return <Settings />;
  if (path === '/database') return <Database />;
  return (
    <Page title="Page not found">
      <Empty title="There is nothing at this address">
        <Link to="/">Back to the overview</Link>
      </Empty>
    </Page>
  );
}

function section(path: string): string {
  const first = path.split('/')[1] || '';
  return first === '' ? 'overview' : first;
}

export function App() {
  const [path, query] = usePath();
  const [epoch, setEpoch] = useState(0);
  const [live, setLive] = useState(false);
  const info = useApi<ServerInfo>('api/server', 30000);
  useStream((kind) => {
    setLive(kind !== 'offline');
  });
  useEffect(() => {
    const title = info.data?.title;
    if (title) document.title = title;
  }, [info.data?.title]);
  const active = section(path);
  const title = info.data?.title || document.title || 'tolvane';
  return (
    <div class="shell">
      <aside class="side">
        <div class="brand">
          <img src="./favicon.svg" alt="" />
          <span>{title}</span>
        </div>
        <nav class="nav">
          {NAV.map(([label, to, key]) => (
            <Link key={key} to={to} class={active === key ? 'active' : ''}>
              {label}
            </Link>
          ))}
        </nav>
        <div class="side-foot">{info.data?.version ? `version ${info.data.version}` : ''}</div>
      </aside>
      <main class="main" key={epoch}>
        <div class="topbar">
          <span class="muted">{NAV.find((n) => n[2] === active)?.[0] ?? ''}</span>
          <span class="live" title="Live updates from the server">
            <span class={`dot ${live ? 'on' : ''}`} /> {live ? 'live' : 'connecting'}
          </span>
        </div>
        {route(path, query)}
      </main>
      <TokenGate
        onAdmitted={() => {
          restartStream();
          setEpoch((e) => e + 1);
          info.reload();
        }}
      />
    </div>
  );
}
