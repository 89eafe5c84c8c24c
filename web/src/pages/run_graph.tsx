import { useEffect, useState } from 'preact/hooks';
import { ApiError, api } from '../shared/api';
import { ErrorBox, Loading, fmtDuration, stateName } from '../shared/ui';

interface GraphNode {
  id: number;
  name: string;
  dynamic_key: string;
  state: unknown;
  start_time?: number | null;
  end_time?: number | null;
  created_at: number;
}
interface GraphEdge {
  from: number;
  to: number;
}
interface RunGraph {
  run_id: number;
  nodes: GraphNode[];
  edges: GraphEdge[];
}

const W = 180;
const H = 44;
const GAP_X = 56;
const GAP_Y = 14;
const PAD = 12;

const FILL: Record<string, [string, string]> = {
  ok: ['#dafbe1', '#1a7f37'],
  run: ['#ddf4ff', '#0969da'],
  wait: ['#eef0f4', '#7c8494'],
  warn: ['#fff8c5', '#9a6700'],
  bad: ['#ffebe9', '#cf222e'],
  mute: ['#eaeef2', '#57606a'],
};
const TONE: Record<string, string> = {
  Completed: 'ok', Cached: 'ok', Running: 'run', Retrying: 'warn', Paused: 'warn', Failed: 'bad', Crashed: 'bad',
  TimedOut: 'bad', Cancelled: 'mute', Skipped: 'mute',
};

export interface Placed {
  node: GraphNode;
  x: number;
  y: number;
}

// Lays the graph out in columns: a node sits one column right of its deepest parent; nodes of a
// column keep their creation order. Edges that would close a cycle are ignored for the layout.
export function layout(nodes: GraphNode[], edges: GraphEdge[]): { placed: Map<number, Placed>; width: number; height: number } {
  const ids = new Set(nodes.map((n) => n.id));
  const incoming = new Map<number, number>();
  const out = new Map<number, number[]>();
  for (const n of nodes) {
    incoming.set(n.id, 0);
    out.set(n.id, []);
  }
  for (const e of edges) {
    if (!ids.has(e.from) || !ids.has(e.to) || e.from === e.to) continue;
    out.get(e.from)!.push(e.to);
    incoming.set(e.to, (incoming.get(e.to) ?? 0) + 1);
  }
  const depth = new Map<number, number>();
  const queue = nodes.filter((n) => incoming.get(n.id) === 0).map((n) => n.id);
  for (const id of queue) depth.set(id, 0);
  for (let i = 0; i < queue.length; i++) {
    const id = queue[i];
    for (const to of out.get(id) ?? []) {
      depth.set(to, Math.max(depth.get(to) ?? 0, (depth.get(id) ?? 0) + 1));
      const left = (incoming.get(to) ?? 1) - 1;
      incoming.set(to, left);
      if (left === 0) queue.push(to);
    }
  }
  const columns = new Map<number, GraphNode[]>();
  const ordered = [...nodes].sort((a, b) => a.created_at - b.created_at || a.id - b.id);
  for (const n of ordered) {
    const d = depth.get(n.id) ?? 0;
    if (!columns.has(d)) columns.set(d, []);
    columns.get(d)!.push(n);
  }
  const placed = new Map<number, Placed>();
  let rows = 0;
  for (const [d, list] of columns) {
    list.forEach((node, i) => placed.set(node.id, { node, x: PAD + d * (W + GAP_X), y: PAD + i * (H + GAP_Y) }));
    rows = Math.max(rows, list.length);
  }
  const cols = columns.size ? Math.max(...columns.keys()) + 1 : 0;
  return { placed, width: PAD * 2 + cols * W + Math.max(0, cols - 1) * GAP_X, height: PAD * 2 + rows * H + Math.max(0, rows - 1) * GAP_Y };
}

function clip(text: string, max: number): string {
  return text.length > max ? `${text.slice(0, max - 1)}…` : text;
}

// A pass of more task runs than this is drawn as its tasks, one node per task name with its calls
// counted, instead of one node per task run.
export const GRAPH_NODES = 300;
// At most this many tasks of a summarised pass are drawn (those of the most calls).
const SUMMARY_TASKS = 200;

interface Summary {
  nodes: GraphNode[];
  edges: GraphEdge[];
  // Calls and state counts of each drawn task, by its node's id.
  calls: Map<number, { total: number; states: Map<string, number> }>;
  taskRuns: number;
  tasks: number;
}

// One node per task name (its calls counted by state, its span from the first start to the last
// end), one edge per pair of tasks that any of their calls joins; of a pass with more tasks than
// can be drawn, those with the most calls. Only this is kept of the pass's graph.
export function summarise(graph: RunGraph): Summary {
  const byName = new Map<string, { id: number; total: number; states: Map<string, number>; first: number; start: number | null; end: number | null; created: number }>();
  const taskOf = new Map<number, number>();
  for (const n of graph.nodes) {
    let g = byName.get(n.name);
    if (!g) {
      g = { id: byName.size + 1, total: 0, states: new Map(), first: n.id, start: null, end: null, created: n.created_at };
      byName.set(n.name, g);
    }
    g.total++;
    const s = stateName(n.state);
    g.states.set(s, (g.states.get(s) ?? 0) + 1);
    if (n.start_time != null) g.start = g.start === null ? n.start_time : Math.min(g.start, n.start_time);
    if (n.end_time != null) g.end = g.end === null ? n.end_time : Math.max(g.end, n.end_time);
    taskOf.set(n.id, g.id);
  }
  const kept = [...byName.entries()].sort((a, b) => b[1].total - a[1].total || a[1].first - b[1].first).slice(0, SUMMARY_TASKS);
  const keptIds = new Set(kept.map(([, g]) => g.id));
  const pairs = new Set<string>();
  const edges: GraphEdge[] = [];
  for (const e of graph.edges) {
    const from = taskOf.get(e.from);
    const to = taskOf.get(e.to);
    if (from === undefined || to === undefined || from === to || !keptIds.has(from) || !keptIds.has(to)) continue;
    const key = `${from}-${to}`;
    if (pairs.has(key)) continue;
    pairs.add(key);
    edges.push({ from, to });
  }
  const calls = new Map<number, { total: number; states: Map<string, number> }>();
  const nodes: GraphNode[] = kept.map(([name, g]) => {
    calls.set(g.id, { total: g.total, states: g.states });
    // The task's tone is that of its worst state among its calls.
    const worst = ['Crashed', 'Failed', 'TimedOut', 'Running', 'Retrying', 'Paused', 'Pending', 'Scheduled', 'Cancelled'].find((s) => g.states.has(s));
    return { id: g.id, name, dynamic_key: '', state: worst ?? [...g.states.keys()][0] ?? 'Completed', start_time: g.start, end_time: g.end, created_at: g.created };
  });
  return { nodes, edges, calls, taskRuns: graph.nodes.length, tasks: byName.size };
}

function statesLine(states: Map<string, number>): string {
  return [...states.entries()].sort((a, b) => b[1] - a[1]).map(([s, n]) => `${n.toLocaleString()} ${s}`).join(', ');
}

// The run's task graph (its latest pass). A pass of many task runs is summarised by task, and is
// read again only when asked: its graph is read whole, and only the summary is kept.
export function TaskGraph({ runId, tick }: { runId: number; tick: number }) {
  const [shown, setShown] = useState<{ graph?: RunGraph; summary?: Summary; at: number } | null>(null);
  const [error, setError] = useState<ApiError | null>(null);
  const [reads, setReads] = useState(0);
  const large = !!shown?.summary;
  useEffect(() => {
    if (tick && large) return;
    let live = true;
    api
      .get<RunGraph>(`api/runs/${runId}/graph`)
      .then((g) => {
        if (!live) return;
        setShown(g.nodes.length > GRAPH_NODES ? { summary: summarise(g), at: Date.now() } : { graph: g, at: Date.now() });
        setError(null);
      })
      .catch((e: ApiError) => live && setError(e));
    return () => {
      live = false;
    };
  }, [runId, large ? 0 : tick, reads]);
  if (error) return <ErrorBox error={error} what="The task graph" retry={() => setReads((n) => n + 1)} />;
  if (!shown) return <Loading />;
  const { nodes, edges } = shown.summary ?? shown.graph!;
  if (nodes.length === 0) return <div class="muted">No tasks yet.</div>;
  const { placed, width, height } = layout(nodes, edges);
  const summary = shown.summary;
  // A task's name labels its node; the dynamic key tells apart the calls of a task made more than once.
  const calls = new Map<string, number>();
  if (!summary) for (const n of nodes) calls.set(n.name, (calls.get(n.name) ?? 0) + 1);
  return (
    <div class="graph" id="task-graph">
      {summary && (
        <div class="row graph-summary" id="graph-summary">
          <span class="muted">
            {summary.taskRuns.toLocaleString()} task runs of {summary.tasks.toLocaleString()} {summary.tasks === 1 ? 'task' : 'tasks'} in
            the latest pass, drawn one node per task
            {summary.tasks > nodes.length ? ` (the ${nodes.length} with the most calls)` : ''}; read at{' '}
            {new Date(shown.at).toLocaleTimeString(undefined, { hour12: false })}.
          </span>
          <button class="btn small" onClick={() => setReads((n) => n + 1)} id="graph-reread">Read again</button>
        </div>
      )}
      <svg width={width} height={height} viewBox={`0 0 ${width} ${height}`} role="img" aria-label="Task graph">
        <defs>
          <marker id="arrow" viewBox="0 0 8 8" refX="7" refY="4" markerWidth="7" markerHeight="7" orient="auto">
            <path d="M0,0 L8,4 L0,8 z" fill="#9aa3b2" />
          </marker>
        </defs>
        {edges.map((e) => {
          const a = placed.get(e.from);
          const b = placed.get(e.to);
          if (!a || !b) return null;
          const x1 = a.x + W;
          const y1 = a.y + H / 2;
          const x2 = b.x;
          const y2 = b.y + H / 2;
          const mid = (x1 + x2) / 2;
          return <path key={`${e.from}-${e.to}`} class="edge" d={`M${x1},${y1} C${mid},${y1} ${mid},${y2} ${x2 - 2},${y2}`} marker-end="url(#arrow)" />;
        })}
        {[...placed.values()].map(({ node, x, y }) => {
          const state = stateName(node.state);
          const type = (node.state && typeof node.state === 'object' ? String((node.state as { type?: unknown }).type ?? state) : state);
          const [fill, stroke] = FILL[TONE[state] ?? TONE[type] ?? 'wait'];
          const dur = node.start_time && node.end_time ? fmtDuration(node.end_time - node.start_time) : '';
          const of = summary?.calls.get(node.id);
          const label = of ? node.name : (calls.get(node.name) ?? 0) > 1 && node.dynamic_key ? node.dynamic_key : node.name;
          const second = of ? `${of.total.toLocaleString()} ${of.total === 1 ? 'call' : 'calls'}${dur ? ` · ${dur}` : ''}` : `${state}${dur ? ` · ${dur}` : ''}`;
          const title = of ? `${node.name}\n${of.total.toLocaleString()} calls: ${statesLine(of.states)}` : `${node.dynamic_key || node.name}\n${state}${dur ? ` · ${dur}` : ''}`;
          return (
            <g key={node.id} class={of ? 'node task-group' : 'node'} data-task={node.name} data-calls={of?.total} transform={`translate(${x},${y})`}>
              <title>{title}</title>
              <rect width={W} height={H} rx="6" fill={fill} stroke={stroke} />
              <text x="10" y="18" class="node-name">{clip(label, 24)}</text>
              <text x="10" y="34" class="node-state" fill={stroke}>{second}</text>
            </g>
          );
        })}
      </svg>
    </div>
  );
}
