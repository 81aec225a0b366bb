// The npm package tiktoken's own encoder on one text, for the tokenizer
// benchmark. Arguments: the text file, the encoding name, the number of
// timed runs. Prints {"tokens": count, "seconds": mean time of one encode}.
// The package is looked up under MORLITH_NPM_DIR/node_modules.
const fs = require("fs");
const path = require("path");
const { get_encoding } = require(path.join(process.env.MORLITH_NPM_DIR, "node_modules", "tiktoken"));

const [file, name, runs] = process.argv.slice(2);
const text = fs.readFileSync(file, "utf8");
const enc = get_encoding(name);
let tokens = enc.encode(text, "all").length;  // warm-up
const start = process.hrtime.bigint();
for (let i = 0; i < Number(runs); i++) tokens = enc.encode(text, "all").length;
const seconds = Number(process.hrtime.bigint() - start) / 1e9 / Number(runs);
enc.free();
process.stdout.write(JSON.stringify({ tokens, seconds }));
