// The official openai SDK's input-token count and compaction calls against
// the gateway, and a turn that sends the compacted output back. Prints one
// JSON line with what it saw; exits non-zero when the SDK refuses an answer
// it should accept.
//
// Environment: MORLITH_NPM_DIR (where node_modules lives), BASE_URL, API_KEY.
const { makeClient } = require('./sdk_client.cjs');

async function main() {
  const client = makeClient();
  const seen = {};

  seen.counted = await client.responses.inputTokens.count({
    model: 'gpt-4o',
    instructions: 'Be brief.',
    input: 'hello world',
  });
  // No parameters: the SDK sends {}, which is counted as its own text.
  seen.bare = await client.responses.inputTokens.count();

  const compacted = await client.responses.compact({
    model: 'gpt-client',
    instructions: 'Keep it short.',
    input: [{ role: 'user', content: 'first' }, { role: 'assistant', content: 'second' }],
  });
  seen.compacted = compacted;
  // The compacted output, kept in place of the conversation, goes back with
  // the next message.
  const followed = await client.responses.create({
    model: 'gpt-client',
    input: [...compacted.output, { role: 'user', content: 'third' }],
  });
  seen.followed = followed.output_text;

  try {
    await client.responses.compact({ input: 'no model' });
    seen.refused = null;
  } catch (error) {
    seen.refused = { status: error.status };
  }
  console.log(JSON.stringify(seen));
}

main().catch((error) => {
  console.error(error);
  process.exit(1);
});
