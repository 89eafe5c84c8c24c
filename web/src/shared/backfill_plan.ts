// The dry run of a backfill: the parameter values the server will plan for a range, worked out
// with the server's rules (value texts, interval shorthands, inclusive end, at most 100,000
// values), so the dialog can show the count and the first and last value before anything is
// created. Times are kept as whole microseconds in BigInt: four-digit years exceed the exact
// range of a double at that resolution.
import { formatOf, schemaProps } from './schema';

export type ValueKind = 'date' | 'date-time';

export const MAX_VALUES = 100_000;
const US_PER_SEC = 1_000_000n;
const US_PER_DAY = 86_400n * US_PER_SEC;

// The date and date-time parameters of a parameter schema, in schema order.
export function dateParameters(schema: unknown): { name: string; kind: ValueKind }[] {
  const out: { name: string; kind: ValueKind }[] = [];
  for (const [name, p] of schemaProps(schema).props) {
    const f = p && typeof p === 'object' ? formatOf(p) : undefined;
    if (f === 'date' || f === 'date-time') out.push({ name, kind: f });
  }
  return out;
}

function daysFromCivil(y: number, m: number, d: number): bigint {
  const yy = m <= 2 ? y - 1 : y;
  const era = Math.trunc((yy >= 0 ? yy : yy - 399) / 400);
  const yoe = yy - era * 400;
  const doy = Math.floor((153 * (m + (m > 2 ? -3 : 9)) + 2) / 5) + d - 1;
  const doe = yoe * 365 + Math.floor(yoe / 4) - Math.floor(yoe / 100) + doy;
  return BigInt(era * 146097 + doe - 719468);
}

function civilFromDays(days: bigint): [number, number, number] {
  const z = Number(days) + 719468;
  const era = Math.trunc((z >= 0 ? z : z - 146096) / 146097);
  const doe = z - era * 146097;
  const yoe = Math.floor((doe - Math.floor(doe / 1460) + Math.floor(doe / 36524) - Math.floor(doe / 146096)) / 365);
  const doy = doe - (365 * yoe + Math.floor(yoe / 4) - Math.floor(yoe / 100));
  const mp = Math.floor((5 * doy + 2) / 153);
  const d = doy - Math.floor((153 * mp + 2) / 5) + 1;
  const m = mp + (mp < 10 ? 3 : -9);
  return [yoe + era * 400 + (m <= 2 ? 1 : 0), m, d];
}

function daysInMonth(y: number, m: number): number {
  if (m === 2) return (y % 4 === 0 && y % 100 !== 0) || y % 400 === 0 ? 29 : 28;
  return [4, 6, 9, 11].includes(m) ? 30 : 31;
}

const MIN_US = daysFromCivil(0, 1, 1) * US_PER_DAY;
const MAX_US = (daysFromCivil(9999, 12, 31) + 1n) * US_PER_DAY - 1n;

// A date, an RFC 3339 date-time, or a date-time without offset (read as UTC); null otherwise.
export function readInstant(text: string): bigint | null {
  const t = text.trim();
  const m = t.match(/^(\d{4})-(\d{2})-(\d{2})(?:([Tt ])(\d{2}):(\d{2}):(\d{2})(?:\.(\d+))?([Zz]|[+-]\d{2}:\d{2})?)?$/);
  if (!m) return null;
  const [y, mo, d] = [Number(m[1]), Number(m[2]), Number(m[3])];
  if (mo < 1 || mo > 12 || d < 1 || d > daysInMonth(y, mo)) return null;
  let secs = 0;
  let offset = 0;
  let frac = 0n;
  if (m[4]) {
    const [h, mi, s] = [Number(m[5]), Number(m[6]), Number(m[7])];
    if (h > 23 || mi > 59 || s > 59) return null;
    secs = h * 3600 + mi * 60 + s;
    const zone = m[9];
    // Without an offset only the "T" form with no fraction is accepted.
    if (!zone && (m[4] !== 'T' || m[8] !== undefined)) return null;
    if (zone && zone !== 'Z' && zone !== 'z') {
      const oh = Number(zone.slice(1, 3));
      const om = Number(zone.slice(4, 6));
      if (oh > 23 || om > 59) return null;
      offset = (zone[0] === '-' ? -1 : 1) * (oh * 3600 + om * 60);
    }
    if (m[8]) frac = BigInt(m[8].slice(0, 6).padEnd(6, '0'));
  }
  const us = daysFromCivil(y, mo, d) * US_PER_DAY + BigInt(secs - offset) * US_PER_SEC + frac;
  return us < MIN_US || us > MAX_US ? null : us;
}

const pad = (n: number, w = 2) => String(n).padStart(w, '0');

export function render(kind: ValueKind, us: bigint): string {
  let days = us / US_PER_DAY;
  if (us < 0n && days * US_PER_DAY !== us) days -= 1n;
  const [y, m, d] = civilFromDays(days);
  if (kind === 'date') return `${pad(y, 4)}-${pad(m)}-${pad(d)}`;
  const secs = Number((us - days * US_PER_DAY) / US_PER_SEC);
  return `${pad(y, 4)}-${pad(m)}-${pad(d)}T${pad(Math.floor(secs / 3600))}:${pad(Math.floor(secs / 60) % 60)}:${pad(secs % 60)}Z`;
}

const UNITS: Record<string, number> = {
  '': 1, s: 1, sec: 1, secs: 1, m: 60, min: 60, mins: 60, h: 3600, hr: 3600, hour: 3600, hours: 3600,
  d: 86400, day: 86400, days: 86400, w: 604800, week: 604800, weeks: 604800,
};

// The interval in seconds: blank is one day; a number of seconds or a shorthand like "12h".
export function intervalSeconds(text: string): number | string {
  const t = text.trim();
  if (t === '') return 86400;
  const m = t.match(/^(.*?)([A-Za-z]*)$/)!;
  const number = m[1].trim();
  const unit = m[2].toLowerCase();
  if (!/^[+-]?(\d+\.?\d*|\.\d+)([eE][+-]?\d+)?$/.test(number)) return `invalid interval "${t}"`;
  if (!(unit in UNITS)) return `unknown interval unit "${unit}"`;
  const secs = Number(number) * UNITS[unit];
  if (!(secs > 0)) return 'interval must be positive';
  if (secs * 1e6 < 1) return 'interval must be at least one microsecond';
  return secs;
}

export interface PlanPreview {
  count: number;
  first: string;
  last: string;
  intervalSecs: number;
  capped: boolean;
}

// The planned values of a range: count, first and last (the list itself is not kept).
export function planRange(kind: ValueKind, start: string, end: string, interval: string, reverse: boolean): PlanPreview | string {
  const secs = intervalSeconds(interval);
  if (typeof secs === 'string') return secs;
  if (start.trim() === '' || end.trim() === '') return 'give start and end';
  const from = readInstant(start);
  if (from === null) return `cannot parse "${start}" as a date or datetime`;
  const to = readInstant(end);
  if (to === null) return `cannot parse "${end}" as a date or datetime`;
  if (to < from) return 'end is before start';
  let step = BigInt(Math.floor(secs * 1e6));
  if (step < 1n) step = 1n;
  const span = (to - from) / step + 1n;
  const count = span > BigInt(MAX_VALUES) ? MAX_VALUES : Number(span);
  const firstUs = from;
  const lastUs = from + BigInt(count - 1) * step;
  const first = render(kind, firstUs);
  const last = render(kind, lastUs);
  return { count, first: reverse ? last : first, last: reverse ? first : last, intervalSecs: secs, capped: span > BigInt(MAX_VALUES) };
}
