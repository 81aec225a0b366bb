// The AI SDK's streamText over the gateway's event streams, with its
// Responses provider (createOpenAI().responses(model)). The provider checks
// every chunk against its own schema: a chunk it cannot read becomes an
// error part and the stream's finish reason "error". For each answer it
// prints what an application reads: the part types, the finish reason (and
// the raw one), the text, the reasoning text, the tool calls, the response
// id (and whether GET finds that response), the usage's reasoning and
// cached tokens, the error messages. Answers: reasoning and text; a
// two-step tool loop; more calls than max_tool_calls allows; an upstream
// that fails; an upstream stream cut off after some text. Prints one JSON line; exits non-zero when the SDK throws.
//
// Environment: MORLITH_NPM_DIR (where node_modules lives), BASE_URL, API_KEY.
const path = require('path');

const modules = path.join(process.env.MORLITH_NPM_DIR, 'node_modules');
const { streamText, stepCountIs, tool } = require(path.join(modules, 'ai'));
const { createOpenAI } = require(path.join(modules, '@ai-sdk', 'openai'));
const { z } = require(path.join(modules, 'zod'));

const provider = createOpenAI({ baseURL: process.env.BASE_URL, apiKey: process.env.API_KEY });
const model = provider.responses('gpt-client');

// A promise of the result, or null when it rejects (a failed stream's) or
// gives nothing.
const settled = async (promise) => {
  try {
    return (await promise) ?? null;
  } catch {
    return null;
  }
};

async function stored(id) {
  if (!id) return false;
  const answer = await fetch(`${process.env.BASE_URL}/responses/${id}`, {
    headers: { authorization: `Bearer ${process.env.API_KEY}` },
  });
  return answer.status === 200 && (await answer.json()).id === id;
}

async function run(options) {
  const result = streamText({ model, maxRetries: 0, onError: () => {}, ...options });
  const parts = [];
  const errors = [];
  for await (const part of result.fullStream) {
    parts.push(part.type);
    if (part.type === 'error') errors.push(String((part.error && part.error.message) || JSON.stringify(part.error)));
  }
  const metadata = await settled(result.providerMetadata);
  const usage = await settled(result.totalUsage);
  const steps = (await settled(result.steps)) || [];
  const responseId = metadata && metadata.openai ? metadata.openai.responseId : null;
  return {
    parts: [...new Set(parts)],
    finish: await settled(result.finishReason),
    raw_finish: await settled(result.rawFinishReason),
    text: await settled(result.text),
    reasoning: await settled(result.reasoningText),
    tool_calls: steps.flatMap((step) => step.toolCalls.map((call) => `${call.toolName}(${JSON.stringify(call.input)})`)),
    steps: steps.length,
    response_id: responseId || null,
    stored: await stored(responseId),
    reasoning_tokens: (usage && usage.outputTokenDetails.reasoningTokens) ?? null,
    cached_tokens: (usage && usage.inputTokenDetails.cacheReadTokens) ?? null,
    errors,
  };
}

const lookup = (execute) =>
  tool({ description: 'Looks a word up.', inputSchema: z.object({ q: z.string() }), ...(execute ? { execute } : {}) });

async function main() {
  const seen = {};
  seen.reasoning = await run({ prompt: 'reason and answer' });
  seen.tool_loop = await run({
    prompt: 'look it up',
    tools: { lookup: lookup(async ({ q }) => `definition of ${q}`) },
    stopWhen: stepCountIs(2),
  });
  seen.max_tool_calls = await run({
    prompt: 'two calls',
    tools: { lookup: lookup() },
    providerOptions: { openai: { maxToolCalls: 1 } },
  });
  seen.failed = await run({ prompt: 'fail please' });
  seen.cut = await run({ prompt: 'cut off' });
  process.stdout.write(JSON.stringify(seen) + '\n');
}

main().catch((err) => {
  process.stderr.write(`AI SDK client failed: ${err && err.stack ? err.stack : err}\n`);
  process.exit(1);
});
