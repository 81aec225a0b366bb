// The AI SDK's Responses provider (createOpenAI().responses(model)) against
// the gateway, as an application uses it: a two-turn chat that sends its
// history back (with `store` on the SDK names its earlier answers by
// item_reference), blocking and streamed; a two-step tool loop whose
// reasoning goes back by reference with `store` on (with `store` off the
// SDK keeps back reasoning that has no encrypted content); a turn chained
// on an answer the gateway replayed from its cache; a named tool choice. Prints one JSON line with what it saw, including the types
// of the input items it sent; exits non-zero when the SDK refuses an
// answer.
//
// Environment: MORLITH_NPM_DIR (where node_modules lives), BASE_URL, API_KEY.
const path = require('path');

const modules = path.join(process.env.MORLITH_NPM_DIR, 'node_modules');
const { generateText, streamText, stepCountIs, tool } = require(path.join(modules, 'ai'));
const { createOpenAI } = require(path.join(modules, '@ai-sdk', 'openai'));
const { z } = require(path.join(modules, 'zod'));

// Every request body the SDK sends to the gateway, in order.
const sent = [];
const provider = createOpenAI({
  baseURL: process.env.BASE_URL,
  apiKey: process.env.API_KEY,
  fetch: async (url, init) => {
    if (init && typeof init.body === 'string') sent.push(JSON.parse(init.body));
    return fetch(url, init);
  },
});
const model = provider.responses('gpt-client');

// The types of the input items of the last request sent ("message" for a
// message given without one).
const lastInputTypes = () => sent[sent.length - 1].input.map((item) => item.type || 'message');

// A chat of two turns; the second sends the first turn's messages back.
async function chat(marker, streamed) {
  const run = async (messages) => {
    if (!streamed) return generateText({ model, messages });
    const result = streamText({ model, messages });
    return { text: await result.text, response: await result.response };
  };
  const first = [{ role: 'user', content: `${marker}: the word is cobalt` }];
  const turn1 = await run(first);
  const turn2 = await run([...first, ...turn1.response.messages, { role: 'user', content: 'which word?' }]);
  return { first: turn1.text, second: turn2.text, input_types: lastInputTypes() };
}

// Two steps: the model calls `lookup` (after some reasoning), the SDK runs it
// and sends the call, its result and the reasoning back.
async function toolLoop(store) {
  const looked = [];
  const result = await generateText({
    model,
    prompt: `look it up (store ${store})`,
    tools: {
      lookup: tool({
        description: 'Looks a word up.',
        inputSchema: z.object({ q: z.string() }),
        execute: async ({ q }) => {
          looked.push(q);
          return `definition of ${q}`;
        },
      }),
    },
    stopWhen: stepCountIs(2),
    providerOptions: { openai: { store } },
  });
  return { text: result.text, steps: result.steps.length, looked, input_types: lastInputTypes() };
}

async function main() {
  const seen = {};
  seen.chat_blocking = await chat('blocking', false);
  seen.chat_streamed = await chat('streamed', true);
  seen.tool_loop_stored = await toolLoop(true);
  seen.tool_loop_unstored = await toolLoop(false);

  // The same streamed request twice: the second answer comes from the
  // gateway's cache; the next turn continues that one, named by the id its
  // "response.completed" event carried.
  const replay = async () => {
    const result = streamText({ model, prompt: 'replay me', includeRawChunks: true });
    let id;
    for await (const part of result.fullStream) {
      if (part.type === 'raw' && part.rawValue && part.rawValue.type === 'response.completed') id = part.rawValue.response.id;
    }
    return id;
  };
  const liveId = await replay();
  const replayedId = await replay();
  const chained = await generateText({
    model,
    prompt: 'what did you say?',
    providerOptions: { openai: { previousResponseId: replayedId } },
  });
  seen.replay_chain = { distinct_ids: !!liveId && !!replayedId && liveId !== replayedId, text: chained.text };

  // A named tool choice.
  const chosen = await generateText({
    model,
    prompt: 'choose lookup',
    tools: { lookup: tool({ description: 'Looks a word up.', inputSchema: z.object({ q: z.string() }) }) },
    toolChoice: { type: 'tool', toolName: 'lookup' },
  });
  seen.tool_choice = {
    sent: sent[sent.length - 1].tool_choice,
    calls: chosen.toolCalls.map((call) => call.toolName),
  };

  process.stdout.write(JSON.stringify(seen) + '\n');
}

main().catch((err) => {
  process.stderr.write(`AI SDK client failed: ${err && err.stack ? err.stack : err}\n`);
  process.exit(1);
});
