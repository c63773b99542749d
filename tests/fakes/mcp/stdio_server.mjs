// A local MCP server over standard input and output, on the MCP SDK, for
// the connector probe tests. FAKE_MCP_MODE changes its behaviour:
//   (unset)  tools "echo" and "add"
//   exit     prints three lines on standard error and exits at once
//   paged    lists tools t1..t5 over pages of two
import { McpServer } from "@modelcontextprotocol/sdk/server/mcp.js";
import { StdioServerTransport } from "@modelcontextprotocol/sdk/server/stdio.js";
import { ListToolsRequestSchema } from "@modelcontextprotocol/sdk/types.js";

const mode = process.env.FAKE_MCP_MODE || "";
if (mode === "exit") {
  process.stderr.write("first problem\nsecond problem\n\nthird problem\n");
  process.exit(3);
}

const server = new McpServer({ name: "fake-stdio", version: "1.0.0" });
const text = (t) => ({ content: [{ type: "text", text: t }] });
server.registerTool("echo", { description: "Echoes." }, async () => text("echo"));
server.registerTool("add", { description: "Adds." }, async () => text("3"));
if (mode === "paged") {
  const names = ["t1", "t2", "t3", "t4", "t5"];
  server.server.setRequestHandler(ListToolsRequestSchema, async (req) => {
    const start = Number(req.params?.cursor || 0);
    const page = names.slice(start, start + 2).map((name) => ({ name, inputSchema: { type: "object" } }));
    const next = start + 2 < names.length ? String(start + 2) : undefined;
    return next ? { tools: page, nextCursor: next } : { tools: page };
  });
}
await server.connect(new StdioServerTransport());
