// One MCP session as an agent's client runs it: the SDK's Client over its stdio
// transport, spawning the server command it is given, then tools/list and each planned
// tools/call in turn. Prints one JSON object with what the server said. "sdk" names the
// SDK package to use (package.json holds older releases under aliases); by default the
// current one.
//
//   node mcp_session.mjs PLAN.json   (PLAN: {"command", "args", "sdk"?, "calls": [{"name", "arguments", "progress"?}]})
import { readFileSync } from 'node:fs';

const plan = JSON.parse(readFileSync(process.argv[2], 'utf8'));
const sdk = plan.sdk ?? '@modelcontextprotocol/sdk';
const { Client } = await import(`${sdk}/client/index.js`);
const { StdioClientTransport } = await import(`${sdk}/client/stdio.js`);
const transport = new StdioClientTransport({
  command: plan.command,
  args: plan.args,
  env: process.env,
  stderr: 'inherit',
});
// The versions of the handshake, as they pass the transport: every release of the SDK
// sends and receives through these two.
let askedVersion = null;
let protocolVersion = null;
let initializeId;
const send = transport.send.bind(transport);
transport.send = (message, ...rest) => {
  if (message.method === 'initialize') {
    initializeId = message.id;
    askedVersion = message.params?.protocolVersion ?? null;
  }
  return send(message, ...rest);
};
let receive;
Object.defineProperty(transport, 'onmessage', {
  get: () => receive,
  set: (handler) => {
    receive = handler && ((message) => {
      if (initializeId !== undefined && message.id === initializeId && message.result)
        protocolVersion = message.result.protocolVersion;
      handler(message);
    });
  },
});
const client = new Client({ name: 'zerva-tests', version: '1.0.0' }, { capabilities: {} });
await client.connect(transport);
const out = {
  askedVersion,
  protocolVersion,
  serverVersion: client.getServerVersion(),
  instructions: client.getInstructions?.() ?? null,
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
