#!/usr/bin/env bash
# Frontend benchmarks: the built bundle's size, raw and Brotli-compressed (the
# goal is a script under 120 KB compressed), and the render time of a full
# message list in happy-dom. Run from anywhere; builds apps/desktop/dist first.
set -euo pipefail
web=$(cd "$(dirname "$0")/../../apps/desktop/web" && pwd)
cd "$web"
npm run build --silent >/dev/null
node --input-type=module - "$web/../dist/assets" <<'JS'
import { readdirSync, readFileSync } from "node:fs";
import { brotliCompressSync, constants } from "node:zlib";
const dir = process.argv[2];
const kb = (bytes) => (bytes / 1024).toFixed(1).padStart(7);
console.log("asset                          raw KB  brotli KB");
for (const name of readdirSync(dir).sort()) {
  const bytes = readFileSync(`${dir}/${name}`);
  const packed = brotliCompressSync(bytes, { params: { [constants.BROTLI_PARAM_QUALITY]: 11 } });
  const goal = name.endsWith(".js") ? (packed.length < 120 * 1024 ? "  (goal < 120: met)" : "  (goal < 120: MISSED)") : "";
  console.log(`${name.padEnd(30)} ${kb(bytes.length)}  ${kb(packed.length)}${goal}`);
}
JS
npx vitest bench --run src/mailbox/MessageList.bench.jsx 2>&1 | grep -E "name|render" | sed 's/\x1b\[[0-9;]*m//g'
