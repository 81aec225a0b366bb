// Shared set-up of the openai SDK scripts: the SDK from MORLITH_NPM_DIR's
// node_modules and a client for BASE_URL with API_KEY that neither retries
// nor waits longer than 20 s.
//
// Environment: MORLITH_NPM_DIR (where node_modules lives), BASE_URL, API_KEY.
const path = require('path');
const OpenAI = require(path.join(process.env.MORLITH_NPM_DIR, 'node_modules', 'openai'));

function makeClient() {
  return new OpenAI({
    baseURL: process.env.BASE_URL,
    apiKey: process.env.API_KEY,
    maxRetries: 0,
    timeout: 20000,
  });
}

module.exports = { OpenAI, makeClient };
