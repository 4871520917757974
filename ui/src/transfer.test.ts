import { describe, expect, it } from 'vitest';
import {
  foldTransfer,
  rateText,
  smoothedRate,
  timeLeftText,
  transferLine,
  WAITING_TEXT,
  type Transfer,
  type TransferEvent,
} from './transfer';

const MIB = 1_048_576;

const ev = (downloaded: number, elapsed_ms: number | undefined, extra: Partial<TransferEvent> = {}): TransferEvent => ({
  phase: 'download',
  downloaded,
  total: 1_000 * MIB,
  elapsed_ms,
  idle_ms: 0,
  ...extra,
});

/** Folds the events in order; each arrives on the page clock at its own elapsed time. */
function fold(events: TransferEvent[]): Transfer | null {
  let t: Transfer | null = null;
  for (const e of events) t = foldTransfer(t, e, typeof e.elapsed_ms === 'number' ? e.elapsed_ms : 0);
  return t;
}

describe('rateText', () => {
  it.each([
    [12.4 * MIB, '12.4 MB/s'],
    [12.45 * MIB, '12.5 MB/s'], // halves up
    [MIB, '1.0 MB/s'],
    [1023.6 * 1024, '1.0 MB/s'], // just under 1 MB/s
    [850 * 1024, '0.8 MB/s'],
    [0.2 * MIB, '0.2 MB/s'], // a limit typed as 0.2 reads back as 0.2
    [0.05 * MIB, '0.05 MB/s'],
    [512, '0.01 MB/s'], // a trickle is never "0.00"
    [0, '0 MB/s'],
    [250 * MIB, '250 MB/s'],
  ])('%d B/s → %s', (rate, text) => {
    expect(rateText(rate)).toBe(text);
  });
});

describe('timeLeftText', () => {
  it.each([
    [0, 'less than a minute left'],
    [59.9, 'less than a minute left'],
    [60, 'about 1 min left'],
    [150, 'about 3 min left'], // 2.5 min rounds up
    [149, 'about 2 min left'],
    [3570, 'about 1 h left'], // 59.5 min → 60
    [4800, 'about 1 h 20 min left'],
    [7200, 'about 2 h left'],
  ])('%d s → %s', (s, text) => {
    expect(timeLeftText(s)).toBe(text);
  });
});

describe('smoothedRate', () => {
  it.each<[string, TransferEvent[], number | null]>([
    ['one sample says nothing', [ev(0, 0)], null],
    ['less than a second of samples says nothing', [ev(0, 0), ev(MIB, 900)], null],
    ['steady 2 MB/s', [ev(0, 0), ev(2 * MIB, 1000), ev(4 * MIB, 2000)], 2 * MIB],
    // A burst after a slow start: only the last five seconds count (4 MB over 5 s, not 6 over 10).
    ['only the last five seconds count', [ev(0, 0), ev(2 * MIB, 5000), ev(4 * MIB, 7500), ev(6 * MIB, 10000)], 0.8 * MIB],
    // One late, bunched event does not make the rate jump: 10 MB over 5 s.
    [
      'a bunched event is spread over the window',
      [ev(0, 0), ev(2 * MIB, 1000), ev(4 * MIB, 2000), ev(6 * MIB, 3000), ev(8 * MIB, 4000), ev(10 * MIB, 5000), ev(12 * MIB, 5100)],
      (12 * MIB - 0.1 * 2 * MIB) / 5,
    ],
    ['events without timing measure nothing', [ev(0, undefined), ev(MIB, undefined)], null],
  ])('%s', (_name, events, rate) => {
    const r = smoothedRate(fold(events));
    if (rate === null) expect(r).toBeNull();
    else expect(r).toBeCloseTo(rate, 3);
  });

  it('starts over for a new file, a restarted transfer or a phase without bytes', () => {
    const running = fold([ev(0, 0), ev(4 * MIB, 2000)]);
    expect(smoothedRate(running)).toBeCloseTo(2 * MIB);
    // The next content file: another total.
    const next = foldTransfer(running, ev(0, 0, { phase: 'content', total: 10 * MIB }), 2100);
    expect(next!.samples).toHaveLength(1);
    // The same file started again (its clock went back).
    expect(foldTransfer(running, ev(4 * MIB, 100), 2100)!.samples).toHaveLength(1);
    // Unpacking has no rate.
    expect(foldTransfer(running, ev(0, 3000, { phase: 'install', total: 0 }), 3000)).toBeNull();
  });

  it('keeps only what the window needs', () => {
    const events = Array.from({ length: 200 }, (_, i) => ev(i * MIB, i * 100));
    expect(fold(events)!.samples.length).toBeLessThanOrEqual(52);
  });
});

describe('transferLine', () => {
  const total = 1_000 * MIB;
  const at = (downloaded: number, ms: number, idle = 0) => ev(downloaded, ms, { total, idle_ms: idle });

  it.each<[string, TransferEvent[], number | null, string | null]>([
    ['nothing measured yet', [at(0, 0)], null, null],
    ['rate and time left', [at(0, 0), at(10 * MIB, 2000)], null, '5.0 MB/s · about 3 min left'],
    [
      'the pilot’s example',
      [ev(0, 0, { total: 12.4 * MIB * 185 }), ev(12.4 * MIB * 5, 5000, { total: 12.4 * MIB * 185 })],
      null,
      '12.4 MB/s · about 3 min left',
    ],
    ['no total: the rate alone', [ev(0, 0, { total: 0 }), ev(4 * MIB, 2000, { total: 0 })], null, '2.0 MB/s'],
    ['the last bytes are in: the rate alone', [at(total - 10 * MIB, 0), at(total, 1000)], null, '10.0 MB/s'],
    // The rate sinks while bytes stay away, but the line says "waiting" only after 5 s.
    ['4.9 s without a byte is not yet waiting', [at(0, 0), at(10 * MIB, 2000), at(10 * MIB, 6900, 4900)], null, '0.1 MB/s · about 2 h 45 min left'],
    ['5 s without a byte', [at(0, 0), at(10 * MIB, 2000), at(10 * MIB, 7000, 5000)], null, WAITING_TEXT],
    ['waiting from the first byte on', [at(0, 5000, 5000)], null, WAITING_TEXT],
    ['bytes again after waiting', [at(0, 0), at(10 * MIB, 2000), at(10 * MIB, 7000, 5000), at(20 * MIB, 8000)], null, '2.0 MB/s · about 8 min left'],
    // The launcher has said nothing for 5 s on the page's clock.
    ['a silent launcher', [at(0, 0), at(10 * MIB, 2000)], 7000, WAITING_TEXT],
  ])('%s', (_name, events, now, line) => {
    const t = fold(events);
    const last = events[events.length - 1].elapsed_ms as number;
    expect(transferLine(t, now ?? last)).toBe(line);
  });
});
