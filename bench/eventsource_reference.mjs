// The event-stream parser against the npm package eventsource-parser, on the same bytes cut into
// the same pieces. Run by hand (once: npm ci --prefix bench):
//   node bench/eventsource_reference.mjs build/bench/realtime_parser_bench
//       writes the C++ benchmark's generated stream to a temporary file, runs both on it and
//       prints one table: figure, ours, reference, ratio
//   node bench/eventsource_reference.mjs --stream FILE
//       runs only the reference on FILE
// Two figures: splitting the stream into events alone, and splitting plus reading every
// message (the reference JSON-parses each event's data; the program reads it as a control or a
// data message, passing its payload on as text; a third figure of the program's also parses every
// payload). All print MB/s (MiB of stream per second), best of three rounds.

import { execFileSync } from 'node:child_process';
import { mkdtempSync, readFileSync, rmSync } from 'node:fs';
import { tmpdir } from 'node:os';
import { join } from 'node:path';
import { createParser } from 'eventsource-parser';

// The same piece sizes as the C++ benchmark: 1 to 16 KiB from a 32-bit xorshift seeded with 7.
function piecesOf(bytes) {
  let state = 7;
  const pieces = [];
  for (let at = 0; at < bytes.length; ) {
    state = (state ^ (state << 13)) >>> 0;
    state = (state ^ (state >>> 17)) >>> 0;
    state = (state ^ (state << 5)) >>> 0;
    const size = 1024 + (state % (15 * 1024));
    pieces.push(bytes.subarray(at, Math.min(at + size, bytes.length)));
    at += size;
  }
  return pieces;
}

function bestSeconds(rounds, f) {
  let best = Infinity;
  for (let r = 0; r < rounds; ++r) {
    const t0 = process.hrtime.bigint();
    f();
    best = Math.min(best, Number(process.hrtime.bigint() - t0) / 1e9);
  }
  return best;
}

// Feeds every piece, decoded as UTF-8 across piece boundaries (invalid bytes become U+FFFD, as
// in the program), to one parser.
function run(pieces, onEvent) {
  const decoder = new TextDecoder('utf-8');
  const parser = createParser({ onEvent });
  for (const piece of pieces) parser.feed(decoder.decode(piece, { stream: true }));
  parser.feed(decoder.decode());
}

function reference(file) {
  const bytes = readFileSync(file);
  const pieces = piecesOf(bytes);
  const mb = bytes.length / (1024 * 1024);
  let events = 0;
  const split = bestSeconds(3, () => {
    events = 0;
    run(pieces, () => ++events);
  });
  let messages = 0;
  const read = bestSeconds(3, () => {
    messages = 0;
    run(pieces, (event) => {
      let value;
      try {
        value = JSON.parse(event.data);
      } catch {
        return;
      }
      if (value && typeof value === 'object' && value.type === undefined && typeof value.id === 'string') ++messages;
    });
  });
  return { mb, events, messages, split: mb / split, read: mb / read };
}

function ours(binary, file) {
  const out = execFileSync(binary, [file], { encoding: 'utf8' });
  const figure = (label) => {
    const m = out.match(new RegExp(label + ':\\s+([0-9.]+) MB/s'));
    if (!m) throw new Error(`no "${label}" figure in:\n${out}`);
    return Number(m[1]);
  };
  return {
    text: out,
    split: figure('split into events'),
    read: figure('split and read messages'),
    parsed: figure('split, read, parse payloads'),
  };
}

const args = process.argv.slice(2);
if (args[0] === '--stream' && args[1]) {
  const r = reference(args[1]);
  console.log(`stream: ${r.mb.toFixed(1)} MB, ${r.events} events (${r.messages} data messages)`);
  console.log(`split into events:        ${r.split.toFixed(1).padStart(8)} MB/s`);
  console.log(`split and read messages:  ${r.read.toFixed(1).padStart(8)} MB/s`);
} else if (args.length === 1) {
  const dir = mkdtempSync(join(tmpdir(), 'sse-bench-'));
  try {
    const file = join(dir, 'stream.txt');
    execFileSync(args[0], ['--write', file]);
    const o = ours(args[0], file);
    const r = reference(file);
    process.stdout.write(o.text);
    console.log(`reference: ${r.events} events (${r.messages} data messages)`);
    console.log('');
    console.log('figure                        ours MB/s   reference MB/s   ratio');
    for (const [name, a, b] of [
      ['split into events', o.split, r.split],
      ['split and read messages', o.read, r.read],
      // The program passes payloads on as text; this is the same reading with every payload
      // parsed as well, like the reference's JSON.parse of every event.
      ['... and parse payloads', o.parsed, r.read],
    ]) {
      console.log(`${name.padEnd(28)}${a.toFixed(1).padStart(10)}${b.toFixed(1).padStart(17)}${(a / b).toFixed(2).padStart(8)}x`);
    }
  } finally {
    rmSync(dir, { recursive: true, force: true });
  }
} else {
  console.error('usage: node bench/eventsource_reference.mjs REALTIME_PARSER_BENCH | --stream FILE');
  process.exit(2);
}
