// The MCP SDK's client against the agent's built-in MCP server, for the
// server's tests. Usage:
//   node client.cjs SDK_DIR (tcp URL | unix SOCKET) SECRET SCENARIO
// Scenarios: "list" (connect and list the tools), "ask" (ask_owner with
// progress), "close" (ask_owner, then close the client at the first
// progress). Prints one JSON line with what it saw.
"use strict";
const path = require("node:path");
const http = require("node:http");
const { Readable } = require("node:stream");

const [sdkDir, mode, where, secret, scenario] = process.argv.slice(2);
const sdk = (p) => require(path.join(sdkDir, "node_modules/@modelcontextprotocol/sdk/dist/cjs", p));
const { Client } = sdk("client/index.js");
const { StreamableHTTPClientTransport } = sdk("client/streamableHttp.js");

// fetch over a unix socket: node:http with socketPath, answered as a
// WHATWG Response whose body streams.
function socketFetch(socketPath) {
  return (input, init = {}) =>
    new Promise((resolve, reject) => {
      const url = new URL(input instanceof URL ? input.href : typeof input === "string" ? input : input.url);
      const headers = {};
      new Headers(init.headers || {}).forEach((v, k) => (headers[k] = v));
      const req = http.request(
        { socketPath, path: url.pathname + url.search, method: init.method || "GET", headers: { ...headers, host: url.host } },
        (res) => {
          const h = new Headers();
          for (const [k, v] of Object.entries(res.headers)) h.set(k, Array.isArray(v) ? v.join(", ") : String(v));
          const body = res.statusCode === 202 || res.statusCode === 204 ? null : Readable.toWeb(res);
          resolve(new Response(body, { status: res.statusCode, headers: h }));
        });
      req.on("error", reject);
      if (init.signal) init.signal.addEventListener("abort", () => req.destroy(new Error("aborted")));
      if (init.body) req.write(init.body);
      req.end();
    });
}

async function main() {
  const url = mode === "tcp" ? new URL(where) : new URL("http://localhost/mcp");
  const opts = { requestInit: { headers: { "X-Orim-Agent-Task": secret } } };
  if (mode === "unix") opts.fetch = socketFetch(where);
  const transport = new StreamableHTTPClientTransport(url, opts);
  const client = new Client({ name: "peer-test", version: "1.0.0" });
  await client.connect(transport);
  const out = {
    server: client.getServerVersion(),
    instructions: (client.getInstructions() || "").length > 0,
    session: transport.sessionId ?? null,
  };
  if (scenario === "list") {
    const tools = await client.listTools();
    out.tools = tools.tools.map((t) => t.name);
    out.nextCursor = tools.nextCursor ?? null;
  } else if (scenario === "ask") {
    const progress = [];
    const r = await client.callTool({ name: "ask_owner", arguments: { question: "Go on?" } }, undefined, {
      timeout: 120000,
      onprogress: (p) => progress.push(p),
    });
    out.progress = progress;
    out.result = r;
  } else if (scenario === "close") {
    await new Promise((resolve) => {
      client
        .callTool({ name: "ask_owner", arguments: { question: "Wait?" } }, undefined, {
          timeout: 120000,
          onprogress: () => resolve(),
        })
        .catch(() => resolve());
    });
    await client.close();
    out.closed = true;
  }
  if (scenario !== "close") await client.close();
  process.stdout.write(JSON.stringify(out) + "\n");
}

main().catch((e) => {
  process.stdout.write(JSON.stringify({ error: String(e && e.stack ? e.stack : e) }) + "\n");
  process.exit(1);
});
