// How the console writes times, durations, differences and sizes. Every figure is rounded before
// its sign, unit or wording is chosen, so that what is shown agrees with itself: no "−0 ms", no
// "in 0s", no "1m 60s", no "1024.0 KB".

const MINUS = '−';

export function fmtTime(micros?: number | null): string {
  if (micros === undefined || micros === null) return '—';
  const d = new Date(micros / 1000);
  const now = Date.now();
  const sameDay = new Date(now).toDateString() === d.toDateString();
  return sameDay
    ? d.toLocaleTimeString(undefined, { hour12: false })
    : d.toLocaleString(undefined, { hour12: false, year: 'numeric', month: 'short', day: 'numeric', hour: '2-digit', minute: '2-digit' });
}

// How long ago (or how soon) a time is: "5s ago", "in 3m"; "just now" when it rounds to no time.
export function fmtAgo(micros?: number | null): string {
  if (micros === undefined || micros === null) return '—';
  const s = (Date.now() * 1000 - micros) / 1e6;
  const abs = Math.abs(s);
  const secs = Math.round(abs);
  if (secs === 0) return 'just now';
  const mins = Math.round(abs / 60);
  const hours = Math.round(abs / 3600);
  const unit = secs < 60 ? `${secs}s` : mins < 60 ? `${mins}m` : hours < 24 ? `${hours}h` : `${Math.round(abs / 86400)}d`;
  return s > 0 ? `${unit} ago` : `in ${unit}`;
}

// A length of time that is not negative, from microseconds: "830 ms", "2.50 s", "12.5 s",
// "3m 5s", "2h 10m".
function span(micros: number): string {
  const ms = Math.round(micros / 1000);
  if (ms < 1000) return `${ms} ms`;
  const s = micros / 1e6;
  const hundredths = Math.round(s * 100) / 100;
  if (hundredths < 10) return `${hundredths.toFixed(2)} s`;
  const tenths = Math.round(s * 10) / 10;
  if (tenths < 60) return `${tenths.toFixed(1)} s`;
  const secs = Math.round(s);
  if (secs < 3600) return `${Math.floor(secs / 60)}m ${secs % 60}s`;
  const mins = Math.round(s / 60);
  return `${Math.floor(mins / 60)}h ${mins % 60}m`;
}

// Whether a length of time shows as no time at all ("0 ms").
function showsAsZero(micros: number): boolean {
  return Math.round(Math.abs(micros) / 1000) === 0;
}

export function fmtDuration(micros?: number | null): string {
  if (micros === undefined || micros === null) return '—';
  const text = span(Math.abs(micros));
  return micros < 0 && !showsAsZero(micros) ? `${MINUS}${text}` : text;
}

// A change of a duration: "+1.20 s", "−45 ms", and "±0" for one that rounds to nothing.
export function fmtDelta(micros?: number | null): string {
  if (micros === undefined || micros === null) return '—';
  if (showsAsZero(micros)) return '±0';
  return `${micros > 0 ? '+' : MINUS}${span(Math.abs(micros))}`;
}

export function fmtBytes(n?: number | null): string {
  if (n === undefined || n === null) return '—';
  const units = ['B', 'KB', 'MB', 'GB', 'TB'];
  const digits = (i: number) => (i === 0 ? 0 : 1);
  let v = n;
  let i = 0;
  while (i < units.length - 1 && Number(v.toFixed(digits(i))) >= 1024) {
    v /= 1024;
    i++;
  }
  return `${v.toFixed(digits(i))} ${units[i]}`;
}
