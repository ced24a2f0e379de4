// Peer measurement for bench_emulator: feeds a corpus file into
// @xterm/headless in 16 KiB chunks (as a session's read loop delivers them)
// and prints one JSON line with the best ingest rate over the repetitions.
//
// usage: node xterm_headless.js <module dir> <corpus file> <cols> <rows> <reps>
'use strict';
const path = require('path');
const fs = require('fs');

const [modDir, file, colsArg, rowsArg, repsArg] = process.argv.slice(2);
const { Terminal } = require(path.join(modDir, 'node_modules', '@xterm', 'headless'));
const data = new Uint8Array(fs.readFileSync(file));
const cols = parseInt(colsArg, 10);
const rows = parseInt(rowsArg, 10);
const reps = parseInt(repsArg || '3', 10);
const CHUNK = 16384;

function once() {
  return new Promise((resolve) => {
    const term = new Terminal({ cols, rows, scrollback: 5000, allowProposedApi: true });
    const start = process.hrtime.bigint();
    for (let i = 0; i < data.length; i += CHUNK) {
      const last = i + CHUNK >= data.length;
      const piece = data.subarray(i, Math.min(i + CHUNK, data.length));
      if (last) {
        term.write(piece, () => {
          const ns = Number(process.hrtime.bigint() - start);
          term.dispose();
          resolve(ns);
        });
      } else {
        term.write(piece);
      }
    }
  });
}

(async () => {
  let best = Infinity;
  for (let r = 0; r < reps; r++) best = Math.min(best, await once());
  const mbps = data.length / 1e6 / (best / 1e9);
  process.stdout.write(JSON.stringify({ bytes: data.length, ns: best, mbps }) + '\n');
})();
