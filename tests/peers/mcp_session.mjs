// One MCP session as an agent's client runs it: the SDK's Client over its stdio
// transport, spawning the server command it is given, then tools/list and each planned
// tools/call in turn. Prints one JSON object with what the server said.
//
//   node mcp_session.mjs PLAN.json   (PLAN: {"command", "args", "calls": [{"name", "arguments", "progress"?}]})
import { readFileSync } from 'node:fs';
import { Client } from '@modelcontextprotocol/sdk/client/index.js';
import { StdioClientTransport } from '@modelcontextprotocol/sdk/client/stdio.js';

const plan = JSON.parse(readFileSync(process.argv[2], 'utf8'));
const transport = new StdioClientTransport({
  command: plan.command,
  args: plan.args,
  env: process.env,
  stderr: 'inherit',
});
let protocolVersion = null;
transport.setProtocolVersion = (v) => { protocolVersion = v; };
const client = new Client({ name: 'zerva-tests', version: '1.0.0' });
await client.connect(transport);
const out = {
  protocolVersion,
  serverVersion: client.getServerVersion(),
  instructions: client.getInstructions(),
  capabilities: client.getServerCapabilities(),
  tools: (await client.listTools()).tools,
  results: [],
};
for (const call of plan.calls) {
  // A call with "progress" asks for progress, so the SDK sends a progress token with it.
  const options = call.progress ? { onprogress: () => {} } : undefined;
  out.results.push(await client.callTool({ name: call.name, arguments: call.arguments }, undefined, options));
}
await client.close();
process.stdout.write(JSON.stringify(out) + '\n');
