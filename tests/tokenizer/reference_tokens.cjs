// Encodes texts with the npm package tiktoken, the reference the tokenizer
// tests compare with. Input (file named by argv[2]): {"encodings": [name,
// ...], "texts": [text, ...]}. Output on stdout: {name: [[token, ...], ...]},
// one list per text, special tokens allowed. The package is looked up under
// MORLITH_NPM_DIR/node_modules.
const fs = require("fs");
const path = require("path");
const { get_encoding } = require(path.join(process.env.MORLITH_NPM_DIR, "node_modules", "tiktoken"));

const input = JSON.parse(fs.readFileSync(process.argv[2], "utf8"));
const out = {};
for (const name of input.encodings) {
  const enc = get_encoding(name);
  out[name] = input.texts.map((t) => Array.from(enc.encode(t, "all")));
  enc.free();
}
process.stdout.write(JSON.stringify(out));
