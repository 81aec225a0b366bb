// A scripted MCP server for the stdio client tests, started as
// `node fake_mcp_server.js <mode>`. It reads the client's messages line by
// line and answers initialize (with a tools capability), tools/list (one
// tool, "probe", no annotations) and tools/call as the mode says:
//   echo       the call's params as the result text, in one JSON line each
//   framed     the same, every answer framed by a Content-Length header
//   cwd        the server's working directory and the variable MCP_FAKE_VAR
//   stderr     5000 bytes on standard error, then an error answer
//   exit       ends, without an answer, once the call has arrived
//   slow       answers the call after 3 s
//   grandchild starts `sleep 300` (same process group), writes its pid to
//              standard error and answers the call
//   detached   starts `sleep 300` in a session of its own that keeps the
//              server's standard error open, and answers the call
//   detached_exit  the same, then ends without an answer
'use strict';
const { spawn } = require('child_process');

const mode = process.argv[2] || 'echo';

function send(message) {
  const body = JSON.stringify(message);
  if (mode === 'framed') {
    process.stdout.write(`Content-Length: ${Buffer.byteLength(body)}\r\n\r\n${body}`);
  } else {
    process.stdout.write(body + '\n');
  }
}

function answerCall(id, params) {
  switch (mode) {
    case 'exit':
      process.exit(0);
    case 'cwd':
      return send({ jsonrpc: '2.0', id, result: { content: [{ type: 'text', text: `${process.cwd()}|${process.env.MCP_FAKE_VAR}` }] } });
    case 'stderr':
      process.stderr.write('e'.repeat(5000), () => send({ jsonrpc: '2.0', id, error: { code: -32000, message: 'tool broke' } }));
      return;
    case 'slow':
      setTimeout(() => send({ jsonrpc: '2.0', id, result: { content: [] } }), 3000);
      return;
    case 'grandchild': {
      const child = spawn('sleep', ['300'], { stdio: 'ignore' });
      process.stderr.write(`grandchild=${child.pid}\n`, () =>
        send({ jsonrpc: '2.0', id, result: { content: [{ type: 'text', text: String(child.pid) }] } }));
      return;
    }
    case 'detached':
    case 'detached_exit': {
      const child = spawn('sleep', ['300'], { stdio: ['ignore', 'ignore', 'inherit'], detached: true });
      child.unref();
      process.stderr.write(`detached=${child.pid}\n`, () => {
        if (mode === 'detached_exit') process.exit(0);
        send({ jsonrpc: '2.0', id, result: { content: [{ type: 'text', text: String(child.pid) }] } });
      });
      return;
    }
    default:
      return send({ jsonrpc: '2.0', id, result: { content: [{ type: 'text', text: JSON.stringify(params) }] } });
  }
}

let pending = '';
process.stdin.on('data', (chunk) => {
  pending += chunk.toString('utf8');
  let nl;
  while ((nl = pending.indexOf('\n')) >= 0) {
    const line = pending.slice(0, nl);
    pending = pending.slice(nl + 1);
    if (!line.trim()) continue;
    const message = JSON.parse(line);
    if (message.method === 'initialize') {
      send({ jsonrpc: '2.0', id: message.id, result: { protocolVersion: '2024-11-05', capabilities: { tools: {} }, serverInfo: { name: 'fake', version: '0' } } });
    } else if (message.method === 'tools/list') {
      send({ jsonrpc: '2.0', id: message.id, result: { tools: [{ name: 'probe', inputSchema: { type: 'object' } }] } });
    } else if (message.method === 'tools/call') {
      answerCall(message.id, message.params);
    }
  }
});
