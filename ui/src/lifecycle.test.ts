import { keptIsStale, startOverLabel, staleKeptText } from './lifecycle';
import { describe, expect, it } from 'vitest';
import { keptDownload, limitText, limitedLine, limitedSuffix, moveLabel, pausedText, recheckOnFocus, resumeLabel, uninstallDetail } from './lifecycle';

const GIB = 1_073_741_824;
const MIB = 1_048_576;

describe('a paused download', () => {
  it.each([
    [{ download_kept: 0.42 * 1.2 * GIB, download_size: 1.2 * GIB }, 'Paused · 42% of 1.2 GB', 'Resume · 713 MB left'],
    [{ download_kept: 1, download_size: 58 * MIB }, 'Paused · 0% of 58 MB', 'Resume · 58 MB left'],
    // The whole package is on disk (paused while it unpacked): nothing left to download.
    [{ download_kept: 58 * MIB, download_size: 58 * MIB }, 'Paused · 100% of 58 MB', 'Resume'],
    [{ download_kept: 58 * MIB - 1000, download_size: 58 * MIB }, 'Paused · 100% of 58 MB', 'Resume · under 1 MB left'],
  ])('%j reads %s / %s', (row, paused, resume) => {
    const k = keptDownload(row);
    expect(k).not.toBeNull();
    expect(pausedText(k!)).toBe(paused);
    expect(resumeLabel(k!)).toBe(resume);
  });

  it.each([[{}], [null], [{ download_kept: 5 }], [{ download_kept: 0, download_size: 9 }], [{ download_kept: '5', download_size: 9 }]])(
    'no kept download in %j',
    (row) => expect(keptDownload(row)).toBeNull(),
  );
});

describe('the speed limit', () => {
  it('shows the rate or Off', () => {
    expect(limitText(5 * MIB)).toBe('5.0 MB/s');
    expect(limitText(2.5 * MIB)).toBe('2.5 MB/s');
    expect(limitText(null)).toBe('Off');
    expect(limitedSuffix(5 * MIB)).toBe(' · limited');
    expect(limitedSuffix(null)).toBe('');
  });
});

describe('the uninstall question and the move', () => {
  it('names what goes and what stays', () => {
    expect(uninstallDetail('/g/Veltaris Next', { kept: 1, size: 2 })).toBe(
      'This removes the game and its kept download from /g/Veltaris Next. Your pilot data folder stays: the launcher never deletes it.',
    );
    expect(uninstallDetail('/g', null)).toContain('removes the game from /g.');
  });
  it('labels the copy', () => {
    expect(moveLabel(21, 50)).toBe('Moving Veltaris… 42%');
    expect(moveLabel(0, 0)).toBe('Moving Veltaris…');
  });
  it('looks for updates after ten minutes away', () => {
    expect(recheckOnFocus(9 * 60_000)).toBe(false);
    expect(recheckOnFocus(10 * 60_000)).toBe(true);
  });
});

describe('the rate line under a limit', () => {
  const WAIT = 'Waiting for the server…';
  it.each([
    ['5.0 MB/s · about 2 min left', 5 * MIB, '5.0 MB/s · limited · about 2 min left'],
    ['4.9 MB/s', 5 * MIB, '4.9 MB/s · limited'],
    ['12.4 MB/s · about 3 min left', null, '12.4 MB/s · about 3 min left'],
    ['12.4 MB/s', 0, '12.4 MB/s'],
    [WAIT, 5 * MIB, WAIT],
    [null, 5 * MIB, null],
  ])('%s with a limit of %s', (line, limit, shown) => {
    expect(limitedLine(line, limit, WAIT)).toBe(shown);
  });
});

describe('a download kept from another release', () => {
  const A = 'ab'.repeat(32);
  const B = 'cd'.repeat(32);
  const part = { kept: 1_000_000, size: 4_000_000, sha256: A };
  const whole = { kept: 4_000_000, size: 4_000_000 };
  it.each([
    ['the same package', part, { sizeBytes: 4_000_000, sha256: A }, false],
    ['the same package, its digest in capitals', part, { sizeBytes: 4_000_000, sha256: A.toUpperCase() }, false],
    ['another release of the very same size', part, { sizeBytes: 4_000_000, sha256: B }, true],
    ['another package', part, { sizeBytes: 4_200_000, sha256: B }, true],
    ['a release without a digest cannot take bytes up', part, { sizeBytes: 4_000_000, sha256: null }, true],
    ['no release known', part, null, false],
    ['a kept package without its digest: the size decides, same', whole, { sizeBytes: 4_000_000, sha256: B }, false],
    ['a kept package without its digest: the size decides, other', whole, { sizeBytes: 4_200_000, sha256: B }, true],
  ] as const)('%s', (_name, k, release, stale) => {
    expect(keptIsStale(k, release)).toBe(stale);
  });
  it('reads the digest the kept bytes were started for', () => {
    expect(keptDownload({ download_kept: 5, download_size: 9, download_sha256: A })).toEqual({ kept: 5, size: 9, sha256: A });
    expect(keptDownload({ download_kept: 5, download_size: 9 })).toEqual({ kept: 5, size: 9 });
  });
  it('says it starts over, and why', () => {
    expect(startOverLabel(4 * 1_048_576)).toBe('Start over · 4 MB');
    expect(staleKeptText('2.5.0')).toBe('A new release (2.5.0) came out while the download was paused, so it starts over.');
  });
});
