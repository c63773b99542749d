// A remote MCP server over streamable HTTP, on the MCP SDK, for the
// connector probe tests. It listens on 127.0.0.1 at a free port and prints
// "PORT <n>" as its first line. With FAKE_MCP_TOKEN set, every request must
// carry "Authorization: Bearer <token>", else it answers 401 with a Bearer
// challenge. With FAKE_MCP_STATEFUL set it keeps sessions (ids issued at
// initialize, required afterwards, ended by DELETE): a request without
// the session's id, or with a protocol-version header it does not know,
// is refused.
import http from "node:http";
import { randomUUID } from "node:crypto";
import { McpServer } from "@modelcontextprotocol/sdk/server/mcp.js";
import { StreamableHTTPServerTransport } from "@modelcontextprotocol/sdk/server/streamableHttp.js";

const token = process.env.FAKE_MCP_TOKEN || "";
const stateful = !!process.env.FAKE_MCP_STATEFUL;
const sessions = new Map();

function newServer() {
  const server = new McpServer({ name: "fake-http", version: "1.0.0" });
  const text = (t) => ({ content: [{ type: "text", text: t }] });
  server.registerTool("search", { description: "Searches." }, async () => text("found"));
  server.registerTool("fetch", { description: "Fetches." }, async () => text("page"));
  return server;
}

const httpServer = http.createServer(async (req, res) => {
  if (token && req.headers["authorization"] !== `Bearer ${token}`) {
    res.writeHead(401, { "WWW-Authenticate": 'Bearer resource_metadata="/.well-known/oauth-protected-resource"' });
    res.end();
    return;
  }
  if (stateful) {
    const sid = req.headers["mcp-session-id"] || "";
    let body;
    if (req.method === "POST") {
      let text = "";
      for await (const chunk of req) text += chunk;
      body = JSON.parse(text);
    }
    let transport = sessions.get(sid);
    if (!transport) {
      if (sid || req.method !== "POST") {
        res.writeHead(404).end();
        return;
      }
      transport = new StreamableHTTPServerTransport({
        sessionIdGenerator: () => randomUUID(),
        onsessioninitialized: (id) => sessions.set(id, transport),
      });
      transport.onclose = () => sessions.delete(transport.sessionId);
      await newServer().connect(transport);
    }
    await transport.handleRequest(req, res, body);
    return;
  }
  if (req.method !== "POST") {
    res.writeHead(405).end();
    return;
  }
  let body = "";
  for await (const chunk of req) body += chunk;
  const server = newServer();
  const transport = new StreamableHTTPServerTransport({ sessionIdGenerator: undefined });
  res.on("close", () => {
    transport.close();
    server.close();
  });
  await server.connect(transport);
  await transport.handleRequest(req, res, JSON.parse(body));
});

httpServer.listen(0, "127.0.0.1", () => {
  process.stdout.write(`PORT ${httpServer.address().port}\n`);
});
process.stdin.on("end", () => process.exit(0));
process.stdin.resume();
