// The backfill dialog's dry run against the server's planning rules: a table of ranges with the
// count, first and last value the server plans for them, and the refusals it gives. The module is
// bundled with esbuild (Vite's own) so that the TypeScript source itself is what runs. Prints one
// JSON line and exits 1 when a case fails.
import { cases, load } from './bundle.mjs';

const plan = await load('shared/backfill_plan.ts');
const { same, done } = cases();

// [kind, start, end, interval, reverse, count, first, last]
const ranges = [
  ['date', '2024-03-01', '2024-03-03', '1d', false, 3, '2024-03-01', '2024-03-03'],
  ['date', '2024-03-01', '2024-03-03', '', true, 3, '2024-03-03', '2024-03-01'],
  ['date', '2024-02-28', '2024-03-01', '1D', false, 3, '2024-02-28', '2024-03-01'],
  ['date', '2023-02-28', '2023-03-01', '1 day', false, 2, '2023-02-28', '2023-03-01'],
  ['date', '2024-01-01', '2024-01-10', '4d', false, 3, '2024-01-01', '2024-01-09'],
  ['date', '2024-01-01', '2024-01-01', '1w', false, 1, '2024-01-01', '2024-01-01'],
  ['date', '2024-01-01T23:00:00-02:00', '2024-01-03T01:00:00Z', '1d', false, 2, '2024-01-02', '2024-01-03'],
  ['date-time', '2024-01-01T00:00:00Z', '2024-01-01T12:00:00Z', '6h', false, 3, '2024-01-01T00:00:00Z', '2024-01-01T12:00:00Z'],
  ['date-time', '2024-01-01T02:00:00+02:00', '2024-01-01T01:30:00Z', '1800', false, 4, '2024-01-01T00:00:00Z', '2024-01-01T01:30:00Z'],
  ['date-time', '2024-01-01T05:00:00', '2024-01-01T06:00:00', '1.5h', false, 1, '2024-01-01T05:00:00Z', '2024-01-01T05:00:00Z'],
  ['date-time', '2024-01-01t00:00:00.999z', '2024-01-01T00:00:02Z', '1s', false, 2, '2024-01-01T00:00:00Z', '2024-01-01T00:00:01Z'],
  ['date-time', '9999-12-31T23:59:58Z', '9999-12-31T23:59:59Z', '1s', false, 2, '9999-12-31T23:59:58Z', '9999-12-31T23:59:59Z'],
  ['date', '0000-01-01', '0000-01-02', '1d', false, 2, '0000-01-01', '0000-01-02'],
];
for (const [kind, start, end, interval, reverse, count, first, last] of ranges) {
  const p = plan.planRange(kind, start, end, interval, reverse);
  same(typeof p === 'string' ? p : [p.count, p.first, p.last, p.capped], [count, first, last, false], `${kind} ${start}..${end} every ${interval}`);
}

// A range past the limit plans the first 100,000 values.
const big = plan.planRange('date-time', '2000-01-01T00:00:00Z', '2001-01-01T00:00:00Z', '1m', false);
same([big.count, big.first, big.last, big.capped], [100000, '2000-01-01T00:00:00Z', '2000-03-10T10:39:00Z', true], 'capped range');

// [start, end, interval, refusal]
const refusals = [
  ['2024-03-03', '2024-03-01', '1d', 'end is before start'],
  ['2024-02-30', '2024-03-01', '1d', 'cannot parse "2024-02-30" as a date or datetime'],
  ['2024-01-01 05:00:00', '2024-01-02', '1d', 'cannot parse "2024-01-01 05:00:00" as a date or datetime'],
  ['2024-01-01T05:00:00.5', '2024-01-02', '1d', 'cannot parse "2024-01-01T05:00:00.5" as a date or datetime'],
  ['2024-01-01T24:00:00Z', '2024-01-02', '1d', 'cannot parse "2024-01-01T24:00:00Z" as a date or datetime'],
  ['10000-01-01', '2024-01-02', '1d', 'cannot parse "10000-01-01" as a date or datetime'],
  ['2024-01-01', '2024-01-02', '1x', 'unknown interval unit "x"'],
  ['2024-01-01', '2024-01-02', '0d', 'interval must be positive'],
  ['2024-01-01', '2024-01-02', '-1h', 'interval must be positive'],
  ['2024-01-01', '2024-01-02', '1e-7', 'interval must be at least one microsecond'],
  ['2024-01-01', '2024-01-02', 'd', 'invalid interval "d"'],
  ['', '2024-01-02', '1d', 'give start and end'],
];
for (const [start, end, interval, want] of refusals) same(plan.planRange('date', start, end, interval, false), want, `refusal ${start}..${end} ${interval}`);

// The parameters a backfill can take: date and date-time ones, also optional ones (anyOf).
same(
  plan.dateParameters({
    properties: {
      day: { type: 'string', format: 'date' },
      n: { type: 'integer' },
      at: { anyOf: [{ type: 'string', format: 'date-time' }, { type: 'null' }] },
      label: { type: 'string', format: 'email' },
    },
  }),
  [{ name: 'day', kind: 'date' }, { name: 'at', kind: 'date-time' }],
  'date parameters',
);
same(plan.dateParameters(null), [], 'no schema');

done();
