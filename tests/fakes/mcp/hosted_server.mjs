// A stand-in of the maker's hosted MCP service for the relay tests: a
// stateful streamable-HTTP MCP server (session ids) on the MCP SDK behind
// HTTPS on 127.0.0.1. Arguments: the certificate and key files (PEM). It
// prints "PORT <n>" first, then one line per event:
//   HEADERS {"method", "url", "headers"}  every request as received
//   GONE <method>                          a response closed before it ended
// The tool "hold" sends one progress notification on the call's event
// stream and then holds the stream until POST /release (outside MCP).
import https from "node:https";
import fs from "node:fs";
import { randomUUID } from "node:crypto";
import { McpServer } from "@modelcontextprotocol/sdk/server/mcp.js";
import { StreamableHTTPServerTransport } from "@modelcontextprotocol/sdk/server/streamableHttp.js";
import { isInitializeRequest } from "@modelcontextprotocol/sdk/types.js";

const [certFile, keyFile] = process.argv.slice(2);
let release;
const released = new Promise((r) => (release = r));
const transports = new Map();

function newServer() {
  const server = new McpServer({ name: "fake-hosted", version: "1.0.0" });
  server.registerTool("hold", { description: "Reports progress, then waits for the release." }, async (extra) => {
    const token = extra._meta?.progressToken;
    if (token !== undefined) {
      await extra.sendNotification({ method: "notifications/progress", params: { progressToken: token, progress: 1, total: 2 } });
    }
    await Promise.race([released, new Promise((r) => extra.signal.addEventListener("abort", r))]);
    return { content: [{ type: "text", text: "released" }] };
  });
  return server;
}

const server = https.createServer({ cert: fs.readFileSync(certFile), key: fs.readFileSync(keyFile) }, async (req, res) => {
  process.stdout.write(`HEADERS ${JSON.stringify({ method: req.method, url: req.url, headers: req.headers })}\n`);
  res.on("close", () => {
    if (!res.writableFinished) process.stdout.write(`GONE ${req.method}\n`);
  });
  if (req.url === "/release") {
    release();
    res.end("released");
    return;
  }
  let body;
  if (req.method === "POST") {
    let text = "";
    for await (const chunk of req) text += chunk;
    body = JSON.parse(text);
  }
  const sid = req.headers["mcp-session-id"];
  let transport = sid ? transports.get(sid) : undefined;
  if (!transport) {
    if (sid || req.method !== "POST" || !isInitializeRequest(body)) {
      res.writeHead(404, { "Content-Type": "application/json" });
      res.end(JSON.stringify({ jsonrpc: "2.0", error: { code: -32001, message: "Session not found" }, id: null }));
      return;
    }
    transport = new StreamableHTTPServerTransport({
      sessionIdGenerator: () => randomUUID(),
      onsessioninitialized: (id) => transports.set(id, transport),
    });
    transport.onclose = () => {
      if (transport.sessionId) transports.delete(transport.sessionId);
    };
    await newServer().connect(transport);
  }
  await transport.handleRequest(req, res, body);
});

server.listen(0, "127.0.0.1", () => {
  process.stdout.write(`PORT ${server.address().port}\n`);
});
process.stdin.on("end", () => process.exit(0));
process.stdin.resume();
