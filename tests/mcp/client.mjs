// Drives a running server's MCP endpoint with the official MCP client (Client over the streamable
// HTTP transport). Usage:
//   node client.mjs full <url>       initialize, list tools, prompts and resource templates, run a
//                                    flow to Completed, read its logs, explain a failed run, end
//                                    the session
//   node client.mjs read-only <url>  a changing tool is refused
//   node client.mjs pages <url> <n> follows next_cursor of list_waiting_runs and list_runs to the
//                                    end: each of the n Paused runs once
//   node client.mjs restart <url>    runs a flow, prints "connected" and waits for a line on its
//                                    input (the test restarts the server meanwhile), then goes on
//                                    with the same client and session id: a ping and a run
// Exits non-zero with a message on the first check that fails; every wait is bounded.
import assert from "node:assert/strict";
import { createInterface } from "node:readline";
import { Client } from "@modelcontextprotocol/sdk/client/index.js";
import { StreamableHTTPClientTransport } from "@modelcontextprotocol/sdk/client/streamableHttp.js";

const [mode, url, arg] = process.argv.slice(2);
const FINAL = new Set(["Completed", "Failed", "Cancelled", "Crashed"]);

async function connect() {
  const client = new Client({ name: "tolvane-tests", version: "1.0.0" });
  const transport = new StreamableHTTPClientTransport(new URL(url));
  await client.connect(transport);
  return { client, transport };
}

// The JSON answer of a tool call that succeeded.
async function tool(client, name, args = {}) {
  const r = await client.callTool({ name, arguments: args });
  assert.equal(r.isError, false, `${name} failed: ${JSON.stringify(r.content)}`);
  assert.equal(r.content.length, 1);
  assert.equal(r.content[0].type, "text");
  return JSON.parse(r.content[0].text);
}

// Follows a run with get_run until it ends (bounded: 90 s, for a loaded machine).
async function follow(client, runId) {
  const deadline = Date.now() + 90_000;
  for (;;) {
    const answer = await tool(client, "get_run", { run_id: runId });
    if (FINAL.has(answer.run.state.type)) return answer;
    if (Date.now() > deadline) throw new Error(`run ${runId} did not end within 90 s: ${JSON.stringify(answer.run.state)}`);
    await new Promise((r) => setTimeout(r, 200));
  }
}

async function full() {
  const { client, transport } = await connect();
  assert.ok(transport.sessionId, "initialize gave a session id");
  assert.deepEqual(client.getServerVersion().name, "tolvane");
  const caps = client.getServerCapabilities();
  assert.ok(caps.tools && caps.prompts && caps.resources, JSON.stringify(caps));
  assert.match(client.getInstructions(), /^tolvane runs Python pipelines/);
  await client.ping();

  // The SDK validates every tool description, so one malformed schema would fail the whole list.
  const { tools } = await client.listTools();
  const names = tools.map((t) => t.name);
  assert.equal(names[0], "list_flows");
  assert.equal(names[34], "rerun_run");
  assert.deepEqual(names.slice(35), ["flow__test__hello", "flow__test__odd_schema"]);
  assert.deepEqual(tools[36].inputSchema, { type: "object", properties: {} });

  const { prompts } = await client.listPrompts();
  assert.deepEqual(prompts.map((p) => p.name), ["diagnose_run", "health_check", "plan_backfill"]);
  const prompt = await client.getPrompt({ name: "diagnose_run", arguments: { run_id: "12" } });
  assert.match(prompt.messages[0].content.text, /^Run 12 of a tolvane pipeline/);
  const { resourceTemplates } = await client.listResourceTemplates();
  assert.deepEqual(resourceTemplates.map((t) => t.uriTemplate), ["tolvane://runs/{id}/logs", "tolvane://runs/{id}/artifacts"]);

  // A run started through MCP runs on a real engine to Completed.
  const started = await tool(client, "run_flow", { flow: "hello" });
  assert.equal(started.conflict, false);
  assert.equal(started.run.created_by, "mcp:tolvane-tests");
  const done = await follow(client, started.run.id);
  assert.equal(done.run.state.type, "Completed", JSON.stringify(done.run.state));

  const logs = await client.readResource({ uri: `tolvane://runs/${started.run.id}/logs` });
  assert.equal(logs.contents.length, 1);
  assert.equal(logs.contents[0].mimeType, "application/json");
  const doc = JSON.parse(logs.contents[0].text);
  assert.equal(doc.run_id, started.run.id);
  assert.ok(doc.logs.some((l) => l.message.includes("hello from the flow")), JSON.stringify(doc.logs));

  // A failing run, explained.
  const broken = await tool(client, "run_flow", { flow: "broken" });
  const failed = await follow(client, broken.run.id);
  assert.equal(failed.run.state.type, "Failed", JSON.stringify(failed.run.state));
  const explained = await tool(client, "explain_failure", { run_id: broken.run.id });
  assert.equal(explained.run.id, broken.run.id);
  assert.ok(JSON.stringify(explained).includes("the flow broke on purpose"), JSON.stringify(explained));

  // A per-flow tool starts its flow too.
  const viaTool = await tool(client, "flow__test__hello", {});
  assert.equal((await follow(client, viaTool.run.id)).run.state.type, "Completed");

  // Unknown methods and tools are JSON-RPC errors.
  await assert.rejects(client.callTool({ name: "no_such_tool", arguments: {} }), /unknown tool "no_such_tool"/);

  // Ending the session: the server forgets it, and a call naming it afterwards is still answered.
  const ended = transport.sessionId;
  await transport.terminateSession();
  assert.equal(transport.sessionId, undefined);
  const after = await fetch(url, {
    method: "POST",
    headers: { "content-type": "application/json", "mcp-session-id": ended },
    body: JSON.stringify({ jsonrpc: "2.0", id: 1, method: "ping" }),
  });
  assert.equal(after.status, 200);
  assert.deepEqual(await after.json(), { id: 1, jsonrpc: "2.0", result: {} });
  await client.close();
  console.log(`full: ok (${tools.length} tools, runs ${started.run.id}, ${broken.run.id}, ${viaTool.run.id})`);
}

async function readOnly() {
  const { client, transport } = await connect();
  const { tools } = await client.listTools();
  assert.equal(tools.length, 20);
  assert.ok(tools.every((t) => t.annotations.readOnlyHint === true));
  const refused = await client.callTool({ name: "run_flow", arguments: { flow: "hello" } });
  assert.equal(refused.isError, true);
  assert.equal(
    refused.content[0].text,
    "this server's MCP endpoint is read-only (mcp_read_only): run_flow changes state and is not available",
  );
  const runs = await tool(client, "list_runs", {});
  assert.equal(runs.runs.length, 0, "the refused call created nothing");
  await transport.terminateSession();
  await client.close();
  console.log("read-only: ok");
}

// The next line on standard input (the test's word that the server was restarted).
function nextLine() {
  const lines = createInterface({ input: process.stdin });
  return new Promise((resolve, reject) => {
    lines.once("line", (line) => {
      resolve(line);
      lines.close();
    });
    lines.once("close", () => reject(new Error("standard input ended before the restart was announced")));
  });
}

async function restart() {
  const { client, transport } = await connect();
  const session = transport.sessionId;
  assert.ok(session, "initialize gave a session id");
  const before = await tool(client, "run_flow", { flow: "hello" });
  assert.equal(before.run.created_by, "mcp:tolvane-tests");
  assert.equal((await follow(client, before.run.id)).run.state.type, "Completed");
  console.log("connected");
  await nextLine();

  // The restarted server holds no session: the same client goes on, as the client "unknown".
  await client.ping();
  const after = await tool(client, "run_flow", { flow: "hello" });
  assert.equal(transport.sessionId, session, "the client kept its session");
  assert.equal(after.run.created_by, "mcp:unknown");
  const done = await follow(client, after.run.id);
  assert.equal(done.run.state.type, "Completed", JSON.stringify(done.run.state));
  await client.close();
  console.log(`restart: ok (runs ${before.run.id}, ${after.run.id})`);
}

// Every page of a list tool, following next_cursor (bounded: a cursor that did not move the list
// on would loop); the ids of all pages in order.
async function allPages(client, name, limit, key = "runs") {
  const ids = [];
  let cursor = null;
  for (let page = 0; page < 100; page++) {
    const answer = await tool(client, name, cursor === null ? { limit } : { limit, cursor });
    assert.ok(answer[key].length <= limit, `${name}: a page of ${answer[key].length}`);
    if (name === "list_waiting_runs") assert.equal(answer.count, answer[key].length);
    ids.push(...answer[key].map((r) => r.id));
    if (answer.next_cursor === null) return ids;
    assert.notEqual(answer.next_cursor, cursor, `${name}: the same cursor twice`);
    cursor = answer.next_cursor;
  }
  throw new Error(`${name}: still a next_cursor after 100 pages`);
}

async function pages() {
  const want = Number(arg);
  const { client, transport } = await connect();
  const { tools } = await client.listTools();
  for (const name of ["list_runs", "list_waiting_runs"]) {
    const schema = tools.find((t) => t.name === name).inputSchema;
    assert.equal(schema.properties.cursor.type, "integer", `${name} declares cursor`);
  }
  for (const [name, limit] of [["list_waiting_runs", 500], ["list_runs", 200]]) {
    const ids = await allPages(client, name, limit);
    assert.equal(ids.length, want, `${name}: ${ids.length} runs over the pages`);
    assert.equal(new Set(ids).size, want, `${name}: a run on two pages`);
    assert.deepEqual(ids, [...ids].sort((a, b) => b - a), `${name}: newest first across pages`);
  }
  await transport.terminateSession();
  await client.close();
  console.log(`pages: ok (${want} runs)`);
}

try {
  if (mode === "full") await full();
  else if (mode === "pages") await pages();
  else if (mode === "read-only") await readOnly();
  else if (mode === "restart") await restart();
  else throw new Error(`unknown mode ${mode}`);
} catch (e) {
  console.error(`${mode}: ${e.stack || e}`);
  process.exit(1);
}
