// The console's number formatters: a table of values and what each is shown as. No figure shows a
// negative zero or a rounded part that should have carried. Prints one JSON line and exits 1 when
// a case fails.
import { cases, load } from './bundle.mjs';

const f = await load('shared/format.ts');
const { same, done } = cases();

// Durations and their differences, from microseconds.
const durations = [
  // [micros, fmtDuration, fmtDelta]
  [0, '0 ms', '±0'],
  [-0, '0 ms', '±0'],
  [-300, '0 ms', '±0'],
  [300, '0 ms', '±0'],
  [-499, '0 ms', '±0'],
  [-500, '−1 ms', '−1 ms'],
  [1500, '2 ms', '+2 ms'],
  [-45_000, '−45 ms', '−45 ms'],
  [999_600, '1.00 s', '+1.00 s'],
  [-2_500_000, '−2.50 s', '−2.50 s'],
  [9_999_000, '10.0 s', '+10.0 s'],
  [59_960_000, '1m 0s', '+1m 0s'],
  [119_600_000, '2m 0s', '+2m 0s'],
  [185_000_000, '3m 5s', '+3m 5s'],
  [3_599_700_000, '1h 0m', '+1h 0m'],
  [7_830_000_000, '2h 11m', '+2h 11m'],
  [null, '—', '—'],
];
for (const [us, duration, delta] of durations) {
  same(f.fmtDuration(us), duration, `fmtDuration(${us})`);
  same(f.fmtDelta(us), delta, `fmtDelta(${us})`);
}

// Times relative to now.
const now = Date.now() * 1000;
const ago = [
  // [seconds before now (negative: ahead), shown]
  [0.3, 'just now'],
  [-0.3, 'just now'],
  [5, '5s ago'],
  [-5, 'in 5s'],
  [59.7, '1m ago'],
  [-59.7, 'in 1m'],
  [3590, '1h ago'],
  [86000, '1d ago'],
];
for (const [secs, shown] of ago) same(f.fmtAgo(now - secs * 1e6), shown, `fmtAgo(${secs} s ago)`);

// Sizes.
for (const [n, shown] of [[0, '0 B'], [1023, '1023 B'], [1024, '1.0 KB'], [1_048_575, '1.0 MB'], [1_572_864, '1.5 MB']])
  same(f.fmtBytes(n), shown, `fmtBytes(${n})`);

done();
