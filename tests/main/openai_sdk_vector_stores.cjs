// The official openai SDK's vector-store calls against the gateway: create,
// retrieve, list and delete stores; add, retrieve, list and delete their
// files (one uploaded through the SDK's upload helper, which polls until
// the file is ready); create, retrieve, cancel and list file batches; and
// the SDK's error for an unknown store. Prints one JSON line with what it
// saw; exits non-zero when a call fails unexpectedly.
//
// Environment: MORLITH_NPM_DIR (where node_modules lives), BASE_URL, API_KEY.
const { OpenAI, makeClient } = require('./sdk_client.cjs');

async function errorOf(promise) {
  try {
    await promise;
    return 'succeeded';
  } catch (e) {
    return { status: e.status, code: e.code, param: e.param, message: e.message };
  }
}

async function main() {
  const client = makeClient();
  const vs = client.vectorStores;
  const seen = {};

  const store = await vs.create({ name: 'sdk docs', file_ids: ['file_given'], metadata: { team: 'docs' } });
  seen.created = store;
  seen.unnamed = await vs.create({});
  seen.retrieved = await vs.retrieve(store.id);
  seen.listed = [];
  for await (const s of vs.list({ limit: 1, order: 'asc' })) seen.listed.push(s.id);

  const upload = await OpenAI.toFile(Buffer.from('vector notes\n'), 'notes.txt', { type: 'text/plain' });
  seen.uploaded = await vs.files.uploadAndPoll(store.id, upload);
  seen.added = await vs.files.create(store.id, { file_id: 'file_added' });
  seen.file = await vs.files.retrieve('file_added', { vector_store_id: store.id });
  seen.files = [];
  for await (const f of vs.files.list(store.id)) seen.files.push(f.id);
  seen.file_deleted = await vs.files.delete('file_added', { vector_store_id: store.id });

  const batch = await vs.fileBatches.createAndPoll(store.id, { file_ids: ['file_b1', 'file_b1', 'file_given'] });
  seen.batch = batch;
  seen.batch_retrieved = await vs.fileBatches.retrieve(batch.id, { vector_store_id: store.id });
  seen.batch_cancelled = await vs.fileBatches.cancel(batch.id, { vector_store_id: store.id });
  seen.batch_files = [];
  for await (const f of vs.fileBatches.listFiles(batch.id, { vector_store_id: store.id })) seen.batch_files.push(f.id);
  seen.after = await vs.retrieve(store.id);

  seen.unknown = await errorOf(vs.retrieve('vs_unknown'));
  seen.deleted = await vs.delete(seen.unnamed.id);
  seen.deleted_again = await errorOf(vs.delete(seen.unnamed.id));
  process.stdout.write(JSON.stringify(seen) + '\n');
}

main().catch((e) => {
  process.stderr.write(String(e && e.stack || e) + '\n');
  process.exit(1);
});
