// The official openai SDK's accumulating stream helper against the gateway:
// for each kind of answer (reasoning and text, text only, a function call,
// calls of a namespace's tool and of the client-side tool search)
// a blocking request, then client.responses.stream() read with
// finalResponse() (live), the same request read by iterating its events
// (answered from the gateway's cache), and client.responses.stream() over
// the stored response (its replay). Each final object's output must equal
// the blocking answer's, ids aside. Then an upstream that fails. Prints one
// JSON line with what it saw; exits non-zero when the SDK refuses a stream.
//
// Environment: MORLITH_NPM_DIR (where node_modules lives), BASE_URL, API_KEY.
const { makeClient } = require('./sdk_client.cjs');

// An output list without what differs by construction: item ids (made per
// answer), call ids (this upstream answers every call as "call_1", which
// only the first stored answer keeps; the others get ids of their own) and
// the parse results the helper adds.
function comparable(output) {
  const strip = (value) => {
    if (Array.isArray(value)) return value.map(strip);
    if (value === null || typeof value !== 'object') return value;
    const out = {};
    for (const key of Object.keys(value).sort()) {
      if (key === 'id' || key === 'call_id' || key === 'parsed' || key === 'parsed_arguments') continue;
      out[key] = strip(value[key]);
    }
    return out;
  };
  return JSON.stringify(strip(output));
}

async function main() {
  const client = makeClient();
  const seen = {};

  // The tools a coding agent offers in forms of its own.
  const clientTools = [
    { type: 'namespace', name: 'mcp__everything', description: 'MCP tools',
      tools: [{ type: 'function', name: 'echo', parameters: { type: 'object' } }] },
    { type: 'tool_search', execution: 'client', description: 'Find more tools' },
  ];
  for (const input of ['reason and text', 'text only', 'call a tool', 'use client tools']) {
    const params = { model: 'gpt-client', input };
    if (input === 'use client tools') params.tools = clientTools;
    const blocking = await client.responses.create(params);
    const want = comparable(blocking.output);

    const live = client.responses.stream(params);
    const liveFinal = await live.finalResponse();

    const cached = client.responses.stream(params);
    const types = [];
    for await (const event of cached) types.push(event.type);
    const cachedFinal = await cached.finalResponse();

    const replay = client.responses.stream({ response_id: liveFinal.id });
    const replayFinal = await replay.finalResponse();

    seen[input] = {
      types: blocking.output.map((item) => item.type),
      output_text: liveFinal.output_text,
      live: comparable(liveFinal.output) === want,
      cached: comparable(cachedFinal.output) === want,
      replay: comparable(replayFinal.output) === want,
      statuses: [liveFinal.status, cachedFinal.status, replayFinal.status],
      event_types: types,
      // What typed code reads of the items.
      summaries: liveFinal.output.filter((i) => i.type === 'reasoning').map((i) => i.summary.map((s) => s.text)),
      annotations: liveFinal.output.filter((i) => i.type === 'message').map((i) => i.content[0].annotations.length),
      calls: liveFinal.output
        .filter((i) => i.type === 'function_call' || i.type === 'tool_search_call')
        .map((i) => (i.type === 'function_call' ? [i.namespace || '', i.name, i.arguments] : [i.execution, i.arguments])),
    };
    if (!seen[input].live) seen[input].detail = { want, got: comparable(liveFinal.output) };
  }

  // The upstream fails: the stream resolves to the failed response, as stored.
  const failing = client.responses.stream({ model: 'gpt-client', input: 'fail please' });
  const failed = await failing.finalResponse();
  const stored = await client.responses.retrieve(failed.id);
  const replayed = await client.responses.stream({ response_id: failed.id }).finalResponse();
  seen.failed = {
    status: failed.status,
    code: failed.error && failed.error.code,
    stored_status: stored.status,
    output: failed.output.length,
    replayed_status: replayed.status,
  };

  process.stdout.write(JSON.stringify(seen) + '\n');
}

main().catch((err) => {
  process.stderr.write(`openai client failed: ${err && err.stack ? err.stack : err}\n`);
  process.exit(1);
});
