// A real Responses client against the gateway: the official openai SDK
// makes one blocking request and three streamed ones read event by event
// (two live, then a repeat of the first that the gateway replays from its
// cache). Prints one JSON line with what it saw;
// exits non-zero when the SDK refuses an answer.
//
// Environment: MORLITH_NPM_DIR (where node_modules lives), BASE_URL, API_KEY.
const { makeClient } = require('./sdk_client.cjs');

async function main() {
  const client = makeClient();
  const seen = {};

  const blocking = await client.responses.create({
    model: 'gpt-client',
    input: 'say hi',
    reasoning: { effort: 'high' },
  });
  seen.blocking = {
    id: blocking.id,
    status: blocking.status,
    model: blocking.model,
    output_text: blocking.output_text,
    types: blocking.output.map((item) => item.type),
  };

  // Reads a streamed answer event by event, as the SDK parses it.
  async function streamed(input) {
    const stream = await client.responses.create({ model: 'gpt-client', input, stream: true });
    const types = [];
    let deltas = '';
    let completed = null;
    for await (const event of stream) {
      types.push(event.type);
      if (event.type === 'response.output_text.delta') deltas += event.delta;
      if (event.type === 'response.completed') completed = event.response;
    }
    return {
      first: types[0],
      last: types[types.length - 1],
      deltas,
      status: completed && completed.status,
      output_text: completed && completed.output.filter((i) => i.type === 'message')
          .map((i) => i.content.map((c) => c.text).join('')).join(''),
    };
  }
  seen.streamed = await streamed('stream please');
  seen.other = await streamed('stream again');
  // The same request as the first streamed one: answered from the gateway's cache.
  seen.replay = await streamed('stream please');

  process.stdout.write(JSON.stringify(seen) + '\n');
}

main().catch((err) => {
  process.stderr.write(`openai client failed: ${err && err.stack ? err.stack : err}\n`);
  process.exit(1);
});
