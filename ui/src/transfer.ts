// The download's second line under the progress bar: transfer rate and time left
// ("12.4 MB/s · about 3 min left"), or "Waiting for the server…" when no byte has
// arrived for a while. Pure functions over the samples the progress events carry.
//
// Each "download" or "content" progress event may carry `elapsed_ms` (milliseconds since
// its file's transfer started, on the launcher's steady clock) and `idle_ms` (milliseconds
// since the last byte arrived). The rate is measured on the launcher's clock, so the
// delivery of events to the page cannot make it jump.

/** How far back the rate looks. */
export const RATE_WINDOW_MS = 5_000;
/** The rate needs samples spanning at least this long before it is shown. */
export const RATE_MIN_SPAN_MS = 1_000;
/** No byte for this long: the pilot is told the launcher waits for the server. */
export const STALL_MS = 5_000;

export const WAITING_TEXT = 'Waiting for the server…';

const MIB = 1_048_576;

export interface Sample {
  /** Bytes of the current file received so far. */
  downloaded: number;
  /** Launcher clock, ms since the file's transfer started. */
  at: number;
}

export interface Transfer {
  /** Which file the samples belong to: a new phase or total starts over. */
  key: string;
  samples: Sample[];
  /** Latest `idle_ms` from the launcher. */
  idleMs: number;
  /** Page clock (ms) when the latest event arrived; lets the page notice a silent launcher. */
  seenAt: number;
  total: number;
  downloaded: number;
}

export interface TransferEvent {
  phase: string;
  downloaded: number;
  total: number;
  elapsed_ms?: unknown;
  idle_ms?: unknown;
}

function count(v: unknown): number | null {
  return typeof v === 'number' && Number.isFinite(v) && v >= 0 ? v : null;
}

/**
 * Folds one progress event into the transfer (null: nothing to measure, for example the
 * "install" phase or an event without timing). `seenAt` is the page's clock.
 */
export function foldTransfer(prev: Transfer | null, ev: TransferEvent, seenAt: number): Transfer | null {
  if (ev.phase !== 'download' && ev.phase !== 'content') return null;
  const at = count(ev.elapsed_ms);
  if (at === null) return null;
  const idleMs = count(ev.idle_ms) ?? 0;
  const key = `${ev.phase}:${ev.total}`;
  // A different file, or the same one started again (its clock or its bytes went back).
  const restart =
    !prev || prev.key !== key || at < lastOf(prev.samples).at || ev.downloaded < lastOf(prev.samples).downloaded;
  const kept = restart ? [] : prev.samples;
  const samples = [...kept, { downloaded: ev.downloaded, at }];
  // Keep the newest sample older than the window too, so the window is always spanned.
  let first = 0;
  while (first + 1 < samples.length && samples[first + 1].at <= at - RATE_WINDOW_MS) first++;
  return { key, samples: samples.slice(first), idleMs, seenAt, total: ev.total, downloaded: ev.downloaded };
}

function lastOf(samples: Sample[]): Sample {
  return samples[samples.length - 1];
}

/** Bytes per second over the last few seconds, or null while there is too little to tell. */
export function smoothedRate(t: Transfer | null): number | null {
  if (!t || t.samples.length < 2) return null;
  const newest = lastOf(t.samples);
  // The oldest kept sample may lie before the window: interpolate the window's start.
  const from = Math.max(t.samples[0].at, newest.at - RATE_WINDOW_MS);
  let start = t.samples[0];
  for (let i = 1; i < t.samples.length; i++) {
    const a = t.samples[i - 1];
    const b = t.samples[i];
    if (b.at >= from) {
      const f = b.at === a.at ? 1 : (from - a.at) / (b.at - a.at);
      start = { at: from, downloaded: a.downloaded + f * (b.downloaded - a.downloaded) };
      break;
    }
  }
  const span = newest.at - start.at;
  if (span < RATE_MIN_SPAN_MS) return null;
  return Math.max(0, ((newest.downloaded - start.downloaded) * 1000) / span);
}

/** Rounds halves up to `digits` decimals. */
function roundHalfUp(x: number, digits = 0): number {
  const f = 10 ** digits;
  return Math.floor(x * f + 0.5) / f;
}

/**
 * "12.4 MB/s", "0.8 MB/s", "0.05 MB/s", "0 MB/s": always in MB/s (1 MB = 1,048,576 bytes, as
 * the size texts), the unit the speed limit is typed in, so a limit of 0.2 reads as 0.2.
 */
export function rateText(bytesPerSecond: number): string {
  if (!(bytesPerSecond > 0)) return '0 MB/s';
  const mb = bytesPerSecond / MIB;
  if (mb >= 99.95) return `${Math.round(mb)} MB/s`;
  if (mb >= 0.095) return `${roundHalfUp(mb, 1).toFixed(1)} MB/s`;
  // Under a tenth: two decimals, and never "0.00" for a trickle that still moves.
  return `${Math.max(0.01, roundHalfUp(mb, 2)).toFixed(2)} MB/s`;
}

/** "about 3 min left", "about 1 h 20 min left", "less than a minute left". */
export function timeLeftText(seconds: number): string {
  if (seconds < 60) return 'less than a minute left';
  const minutes = roundHalfUp(seconds / 60);
  if (minutes < 60) return `about ${minutes} min left`;
  const h = Math.floor(minutes / 60);
  const m = minutes % 60;
  return m === 0 ? `about ${h} h left` : `about ${h} h ${m} min left`;
}

/**
 * The second line under the progress bar, or null when there is nothing to say yet.
 * `now` is the page's clock: a launcher that stops sending events at all counts as
 * waiting too (it sends them at least every second while a transfer runs).
 */
export function transferLine(t: Transfer | null, now: number): string | null {
  if (!t) return null;
  if (t.idleMs >= STALL_MS || now - t.seenAt >= STALL_MS) return WAITING_TEXT;
  const rate = smoothedRate(t);
  if (rate === null) return null;
  const speed = rateText(rate);
  if (t.total <= 0 || t.downloaded >= t.total) return speed;
  if (rate <= 0) return speed;
  return `${speed} · ${timeLeftText((t.total - t.downloaded) / rate)}`;
}
