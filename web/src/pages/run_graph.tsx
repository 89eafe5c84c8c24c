import { useEffect } from 'preact/hooks';
import { useApi } from '../shared/hooks';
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

export function TaskGraph({ runId, tick }: { runId: number; tick: number }) {
  const graph = useApi<RunGraph>(`api/runs/${runId}/graph`);
  useEffect(() => {
    if (tick) graph.reload();
  }, [tick]);
  if (graph.error) return <ErrorBox error={graph.error} what="The task graph" retry={graph.reload} />;
  if (!graph.data) return <Loading />;
  const { nodes, edges } = graph.data;
  if (nodes.length === 0) return <div class="muted">No tasks yet.</div>;
  const { placed, width, height } = layout(nodes, edges);
  // A task's name labels its node; the dynamic key tells apart the calls of a task made more than once.
  const calls = new Map<string, number>();
  for (const n of nodes) calls.set(n.name, (calls.get(n.name) ?? 0) + 1);
  return (
    <div class="graph" id="task-graph">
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
          const label = (calls.get(node.name) ?? 0) > 1 && node.dynamic_key ? node.dynamic_key : node.name;
          return (
            <g key={node.id} class="node" data-task={node.name} transform={`translate(${x},${y})`}>
              <title>{`${node.dynamic_key || node.name}\n${state}${dur ? ` · ${dur}` : ''}`}</title>
              <rect width={W} height={H} rx="6" fill={fill} stroke={stroke} />
              <text x="10" y="18" class="node-name">{clip(label, 24)}</text>
              <text x="10" y="34" class="node-state" fill={stroke}>{state}{dur ? ` · ${dur}` : ''}</text>
            </g>
          );
        })}
      </svg>
    </div>
  );
}
