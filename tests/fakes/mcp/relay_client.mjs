// A run's MCP client for the relay tests, on the MCP SDK: connects to the
// URL with the task secret, lists the tools and calls "hold", printing one
// line per step (SESSION, TOOLS, PROGRESS, RESULT, CLOSED). With the mode
// "drop" it exits as soon as the first progress notification arrives.
import { Client } from "@modelcontextprotocol/sdk/client/index.js";
import { StreamableHTTPClientTransport } from "@modelcontextprotocol/sdk/client/streamableHttp.js";

const [url, secret, mode] = process.argv.slice(2);
const say = (line) => process.stdout.write(line + "\n");
const transport = new StreamableHTTPClientTransport(new URL(url), {
  requestInit: { headers: { "X-Orim-Agent-Task": secret, "X-Kelmo-Agent-Task": secret, Cookie: "orim_agent_session=c" } },
});
const client = new Client({ name: "run", version: "1.0.0" });
try {
  await client.connect(transport);
  say(`SESSION ${transport.sessionId}`);
  const tools = await client.listTools();
  say(`TOOLS ${tools.tools.map((t) => t.name).join(",")}`);
  const res = await client.callTool({ name: "hold", arguments: {} }, undefined, {
    timeout: 60000,
    onprogress: (p) => {
      say(`PROGRESS ${p.progress}/${p.total}`);
      if (mode === "drop") process.exit(0);
    },
  });
  say(`RESULT ${res.content[0].text}`);
  await transport.terminateSession();
  say("CLOSED");
  process.exit(0);
} catch (err) {
  say(`ERROR ${err.message}`);
  process.exit(1);
}
