// The official openai SDK's file calls against the gateway: upload a text
// file, list, retrieve, read the content, delete, delete again. Prints one
// JSON line with what it saw; exits non-zero when a call fails unexpectedly.
//
// Environment: MORLITH_NPM_DIR (where node_modules lives), BASE_URL, API_KEY.
const { OpenAI, makeClient } = require('./sdk_client.cjs');

async function main() {
  const client = makeClient();
  const seen = {};
  const file = await OpenAI.toFile(Buffer.from('hello from the sdk\n'), 'sdk notes.txt', { type: 'text/plain' });
  const created = await client.files.create({ file, purpose: 'assistants' });
  seen.created = created;
  seen.listed = (await client.files.list()).data.map((f) => f.id);
  seen.retrieved = await client.files.retrieve(created.id);
  seen.content = await (await client.files.content(created.id)).text();
  seen.deleted = await client.files.delete(created.id);
  try {
    await client.files.delete(created.id);
    seen.second_delete = 'succeeded';
  } catch (e) {
    seen.second_delete = { status: e.status, code: e.code };
  }
  process.stdout.write(JSON.stringify(seen) + '\n');
}

main().catch((e) => {
  process.stderr.write(String(e && e.stack || e) + '\n');
  process.exit(1);
});
