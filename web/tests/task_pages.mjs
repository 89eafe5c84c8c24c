// The run page's task list and graph over many task runs: where a page lies among the run's task
// runs, how many passes its task runs tell of, and the graph of a large pass summarised by task.
// Prints one JSON line and exits 1 when a case fails.
import { cases, load } from './bundle.mjs';

// The pages' modules bring the live stream's module, which listens to the window as it loads.
globalThis.window = { addEventListener() {} };
const tasks = await load('pages/run_tasks.tsx');
const graph = await load('pages/run_graph.tsx');
const { same, done } = cases();

// [total from the run's counts, page index (0 the latest), rows shown, the range shown]
for (const [total, index, shown, want] of [
  [30000, 0, 100, '29,901–30,000 of 30,000'],
  [30000, 1, 100, '29,801–29,900 of 30,000'],
  [30000, 299, 100, '1–100 of 30,000'],
  [250, 2, 50, '1–50 of 250'],
  [30, 0, 30, '1–30 of 30'],
  [0, 0, 0, '0 of 0'],
  // Counts read before the latest task runs came: the page still says what it shows.
  [40, 0, 100, '1–100 of 100'],
]) same(tasks.pageRange(total, index, shown), want, `pageRange(${total}, ${index}, ${shown})`);

// A loop of 30 waits: step-i made by pass i, replayed by each of the 30 - i passes after it.
const loop = Array.from({ length: 30 }, (_, i) => ({ pass: i, replays: 30 - i }));
for (const [label, list, want] of [
  ['a loop of 30 waits', loop, 31],
  ['its first task run alone', loop.slice(0, 1), 31],
  ['its last one alone', loop.slice(-1), 31],
  ['one pass, no replays', [{ pass: 0, replays: 0 }, { pass: 0 }], 1],
  ['no task runs', [], 0],
]) same(tasks.passesSeen(list), want, `passesSeen: ${label}`);

// A pass of extract -> 5 squares -> load, one square failed, a square waiting on another.
const node = (id, name, type = 'Completed') => ({ id, name, dynamic_key: `${name}-${id}`, state: { type, name: type }, created_at: id, start_time: id * 10, end_time: id * 10 + 5 });
const nodes = [node(1, 'extract'), ...[2, 3, 4, 5, 6].map((i) => node(i, 'square', i === 4 ? 'Failed' : 'Completed')), node(7, 'load')];
const edges = [...[2, 3, 4, 5, 6].map((i) => ({ from: 1, to: i })), ...[2, 3, 4, 5, 6].map((i) => ({ from: i, to: 7 })), { from: 2, to: 3 }];
const s = graph.summarise({ run_id: 1, nodes, edges });
same(s.nodes.map((n) => [n.name, s.calls.get(n.id).total, n.state]), [['square', 5, 'Failed'], ['extract', 1, 'Completed'], ['load', 1, 'Completed']],
  'summarise: one node per task, the most calls first, its worst state');
const named = new Map(s.nodes.map((n) => [n.id, n.name]));
same(s.edges.map((e) => [named.get(e.from), named.get(e.to)]), [['extract', 'square'], ['square', 'load']], 'summarise: one edge per pair of tasks, none within a task');
same([s.taskRuns, s.tasks, s.nodes.find((n) => n.name === 'square').start_time, s.nodes.find((n) => n.name === 'square').end_time], [7, 3, 20, 65],
  'summarise: the counts and a task\'s span from its first start to its last end');

// 250 tasks: the 200 of most calls are drawn, and no edge leads to one left out.
const many = [];
for (let t = 0; t < 250; t++) for (let c = 0; c < (t === 249 ? 3 : 1); c++) many.push(node(many.length + 1, `t${t}`));
const wide = graph.summarise({ run_id: 1, nodes: many, edges: [{ from: 1, to: many.length }, { from: many.length - 5, to: many.length }] });
same([wide.nodes.length, wide.tasks, wide.taskRuns, wide.nodes[0].name, wide.nodes[1].name, wide.nodes[199].name],
  [200, 250, 252, 't249', 't0', 't198'], 'summarise: 250 tasks, the 200 of most calls drawn');
same(wide.edges.map((e) => [wide.nodes.find((n) => n.id === e.from).name, wide.nodes.find((n) => n.id === e.to).name]), [['t0', 't249']],
  'summarise: an edge from a task left out is left out');
done();
