// A real MCP client session against `velto mcp`, through the official TypeScript SDK over stdio.
// Usage: node mcp_client_session.cjs <node_modules> <velto executable> <data folder> <TZ> [<arguments as JSON>]
// Exits 0 when every check passes; prints what differed otherwise.
"use strict";
const assert = require("node:assert/strict");
const { createRequire } = require("node:module");
const { spawn } = require("node:child_process");
const path = require("node:path");

const [nodeModules, velto, dataDir, tz, serverArgs] = process.argv.slice(2);
const sdk = createRequire(path.join(path.resolve(nodeModules), "noop.js"));
const { Client } = sdk("@modelcontextprotocol/sdk/client/index.js");
const { StdioClientTransport } = sdk("@modelcontextprotocol/sdk/client/stdio.js");

const env = { PATH: process.env.PATH || "/usr/bin:/bin", VELTO_DATA_DIR: dataDir, TZ: tz };

function payload(result) {
  assert.equal(result.content.length, 1);
  assert.equal(result.content[0].type, "text");
  return result.content[0].text;
}

// Arguments for each tool the server lists; tools added later are called without arguments.
const calls = {
  search_notes: [{}, { query: "budget" }, { person: "ann", to: "2026-11-03" }],
  get_note: [{ id: "20261103-130500-a1b2" }, {}],
  list_people: [{ name: "élise" }],
  list_folders: [{}],
  search_dictations: [{ query: "100%" }, { to: "2026-03-29" }],
};

const checks = {
  'search_notes {}': (r) => {
    const v = JSON.parse(payload(r));
    assert.equal(v.total, 4);
    assert.deepEqual(v.notes.map((n) => n.id),
      ["20261103-130500-a1b2", "20261102-080000-0001", "20261025-233000-0002", "wispr-42"]);
    assert.equal(v.notes[0].started, "2026-11-03 14:05 +01:00");
  },
  'search_notes {"query":"budget"}': (r) => {
    const v = JSON.parse(payload(r));
    assert.deepEqual(v.notes.map((n) => n.match), [null, "we need a marketing **budget** owner"]);
  },
  'search_notes {"person":"ann","to":"2026-11-03"}': (r) => {
    assert.deepEqual(JSON.parse(payload(r)).notes.map((n) => n.title), ["Budget review", "Hiring sync"]);
  },
  'get_note {"id":"20261103-130500-a1b2"}': (r) => {
    const v = JSON.parse(payload(r));
    assert.equal(v.transcript, "[00:00] Alex: Early\n[07:05] Me: Let's start.\n[62:05] Them: Sounds good\n");
    assert.equal(v.transcript_lines, 3);
    assert.equal(v.minutes, 31);
  },
  'get_note {}': (r) => {
    assert.equal(r.isError, true);
    assert.equal(payload(r), "get_note needs an id from search_notes.");
  },
  'list_people {"name":"élise"}': (r) => {
    assert.deepEqual(JSON.parse(payload(r)), { people: [{ name: "Élise Durand", notes: 1 }] });
  },
  'list_folders {}': (r) => {
    assert.deepEqual(JSON.parse(payload(r)), { all_notes: 4, folders: [{ count: 1, id: "f1", name: "Clients" }] });
  },
  'search_dictations {"query":"100%"}': (r) => {
    assert.deepEqual(JSON.parse(payload(r)).dictations.map((d) => d.text), ["raise prices by 100% next year"]);
  },
  'search_dictations {"to":"2026-03-29"}': (r) => {
    assert.deepEqual(JSON.parse(payload(r)).dictations, [{ at: "2026-03-29 23:30 +02:00", text: "late on the short day" }]);
  },
};

async function sdkSession() {
  const transport = new StdioClientTransport({ command: velto, args: serverArgs ? JSON.parse(serverArgs) : ["mcp"], env, stderr: "inherit" });
  const client = new Client({ name: "velto-test", version: "1.0.0" });
  await client.connect(transport);
  assert.deepEqual(client.getServerVersion(), { name: "velto", version: "0.1.6" });
  assert.match(client.getInstructions(), /^Velto is the user's dictation and meeting-notes app\./);
  assert.deepEqual(client.getServerCapabilities(), { tools: {} });
  await client.ping();

  const { tools } = await client.listTools();
  const names = tools.map((t) => t.name);
  for (const expected of ["search_notes", "get_note", "list_people", "list_folders", "search_dictations",
    "upcoming_meetings"]) {
    assert.ok(names.includes(expected), `tools/list lacks ${expected}: ${names}`);
  }
  let checked = 0;
  for (const tool of tools) {
    assert.equal(tool.annotations.readOnlyHint, true, tool.name);
    for (const args of calls[tool.name] || [{}]) {
      const result = await client.callTool({ name: tool.name, arguments: args });
      const key = `${tool.name} ${JSON.stringify(args)}`;
      if (checks[key]) {
        checks[key](result);
        checked++;
      } else {
        assert.ok(Array.isArray(result.content), key);
      }
    }
  }
  assert.equal(checked, Object.keys(checks).length, "every expected call was made");

  const unknown = await client.callTool({ name: "Search_notes", arguments: {} });
  assert.equal(unknown.isError, true);
  assert.equal(payload(unknown), "Unknown tool: Search_notes");
  await client.close();
}

// Lines no SDK would send: each gets its answer and the server keeps serving.
function rawLines() {
  return new Promise((resolve, reject) => {
    const child = spawn(velto, ["mcp"], { env, stdio: ["pipe", "pipe", "inherit"] });
    let out = "";
    child.stdout.on("data", (d) => (out += d));
    child.on("error", reject);
    child.on("close", (code) => {
      try {
        assert.equal(code, 0);
        assert.deepEqual(out.split("\n"), [
          '{"error":{"code":-32700,"message":"Parse error"},"id":null,"jsonrpc":"2.0"}',
          '{"error":{"code":-32601,"message":"Method not found"},"id":"p","jsonrpc":"2.0"}',
          '{"id":9,"jsonrpc":"2.0","result":{}}',
          "",
        ]);
        resolve();
      } catch (e) {
        reject(e);
      }
    });
    child.stdin.end('{"id":1,"method":\n[1,2]\n{"id":"p","method":"prompts/list"}\n{"method":"ping"}\n{"id":9,"method":"ping"}\n');
  });
}

(async () => {
  await sdkSession();
  await rawLines();
  console.log("MCP client session: all checks passed");
})().catch((e) => {
  console.error(e);
  process.exit(1);
});
