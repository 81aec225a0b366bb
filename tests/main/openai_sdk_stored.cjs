// A real Responses client reads back what the gateway stored: the official
// openai SDK retrieves, replays, lists, deletes and cancels responses,
// manages a conversation and chains a turn to an earlier one. Prints one
// JSON line with what it saw; exits non-zero when the SDK refuses an answer.
//
// Environment: MORLITH_NPM_DIR (where node_modules lives), BASE_URL, API_KEY.
const { OpenAI, makeClient } = require('./sdk_client.cjs');

const sleep = (ms) => new Promise((resolve) => setTimeout(resolve, ms));

async function statusOf(promise) {
  try {
    await promise;
    return 200;
  } catch (err) {
    if (err instanceof OpenAI.APIError) return err.status;
    throw err;
  }
}

async function main() {
  const client = makeClient();
  const seen = {};

  // A blocking response, read back as JSON and replayed as events.
  const blocking = await client.responses.create({
    model: 'gpt-client',
    input: [{ role: 'user', content: 'first' }, { role: 'user', content: 'second' }],
  });
  const retrieved = await client.responses.retrieve(blocking.id);
  const replay = await client.responses.retrieve(blocking.id, { stream: true });
  const replayTypes = [];
  let replayText = '';
  for await (const event of replay) {
    replayTypes.push(event.type);
    if (event.type === 'response.output_text.delta') replayText += event.delta;
  }
  seen.blocking = {
    same_id: retrieved.id === blocking.id,
    status: retrieved.status,
    output_text: retrieved.output_text,
    replay_first: replayTypes[0],
    replay_last: replayTypes[replayTypes.length - 1],
    replay_text: replayText,
    // Members the SDK's types always expect, null for a plain answer.
    nulls: ['error', 'incomplete_details', 'previous_response_id'].map((k) =>
      (k in retrieved ? retrieved[k] : 'absent')),
  };

  // Its input items, oldest first.
  const items = await client.responses.inputItems.list(blocking.id, { order: 'asc' });
  seen.input_items = items.data.map((item) => item.id);

  // A background response, polled until it is final.
  let background = await client.responses.create({ model: 'gpt-client', input: 'later', background: true });
  const queued = background.status;
  for (let i = 0; i < 200 && (background.status === 'queued' || background.status === 'in_progress'); ++i) {
    await sleep(50);
    background = await client.responses.retrieve(background.id);
  }
  seen.background = { queued, status: background.status, output_text: background.output_text };

  // Delete, then the response is gone.
  const deleted = await client.responses.delete(blocking.id);
  seen.deleted = {
    answer: deleted === undefined ? 'empty' : deleted.deleted,
    retrieve_after: await statusOf(client.responses.retrieve(blocking.id)),
  };

  // A slow background response, cancelled while it runs.
  const slow = await client.responses.create({ model: 'gpt-client', input: 'slow please', background: true });
  const cancelled = await client.responses.cancel(slow.id);
  seen.cancel = {
    status: cancelled.status,
    stored: (await client.responses.retrieve(slow.id)).status,
    again: await statusOf(client.responses.cancel(slow.id)),
  };

  // A conversation: created, extended by a response, listed, deleted.
  const conversation = await client.conversations.create({ metadata: { topic: 'tests' } });
  await client.responses.create({ model: 'gpt-client', input: 'in the conversation', conversation: conversation.id });
  const conversationItems = await client.conversations.items.list(conversation.id, { order: 'asc' });
  const conversationRetrieved = await client.conversations.retrieve(conversation.id);
  const conversationDeleted = await client.conversations.delete(conversation.id);
  seen.conversation = {
    id_prefix: conversation.id.slice(0, 5),
    metadata: conversation.metadata,
    retrieved_as_created: conversationRetrieved.created_at === conversation.created_at &&
      JSON.stringify(conversationRetrieved.metadata) === JSON.stringify(conversation.metadata),
    item_types: conversationItems.data.map((item) => item.type),
    item_roles: conversationItems.data.map((item) => item.role),
    deleted: conversationDeleted.deleted,
    retrieve_after: await statusOf(client.conversations.retrieve(conversation.id)),
  };

  // A conversation seeded with two items and extended by three turns with
  // list input, paged through by the SDK's own iteration (which follows
  // `after`), a few items at a time, both ways round. A listing that
  // repeated an id would never end: the loop stops at 50 items.
  const paged = await client.conversations.create({
    items: [{ role: 'user', content: 'first seed' }, { role: 'user', content: 'second seed' }],
  });
  for (const word of ['one', 'two', 'three']) {
    await client.responses.create({ model: 'gpt-client', conversation: paged.id, input: [{ role: 'user', content: word }] });
  }
  seen.paging = {};
  for (const order of ['asc', 'desc']) {
    for (const limit of [1, 2, 3]) {
      const ids = [];
      for await (const item of client.conversations.items.list(paged.id, { limit, order })) {
        ids.push(item.id);
        if (ids.length >= 50) break;
      }
      seen.paging[`${order}_${limit}`] = ids;
    }
  }

  // A chain of two turns: the second names the first by its id only.
  const turn1 = await client.responses.create({ model: 'gpt-client', input: 'remember the number 7' });
  const turn2 = await client.responses.create({ model: 'gpt-client', input: 'again', previous_response_id: turn1.id });
  seen.chain = { first_id: turn1.id, previous_response_id: turn2.previous_response_id, status: turn2.status };

  process.stdout.write(JSON.stringify(seen) + '\n');
}

main().catch((err) => {
  process.stderr.write(`openai client failed: ${err && err.stack ? err.stack : err}\n`);
  process.exit(1);
});
