import { describe, expect, it } from 'vitest';
import { fromWall, toWall } from '../../src/lib/zonetime';

const utc = (iso: string) => Date.parse(iso) / 1000;

describe('wall-clock times in the owner\'s zone', () => {
  const cases: { name: string; tz: string; wall: string; instant: number }[] = [
    { name: 'Tehran, half an hour off the hour', tz: 'Asia/Tehran', wall: '2027-01-05T10:00', instant: utc('2027-01-05T06:30:00Z') },
    { name: 'Berlin in winter', tz: 'Europe/Berlin', wall: '2026-01-15T09:15', instant: utc('2026-01-15T08:15:00Z') },
    { name: 'Berlin in summer', tz: 'Europe/Berlin', wall: '2026-07-15T09:15', instant: utc('2026-07-15T07:15:00Z') },
    { name: 'a zone west of Greenwich across midnight', tz: 'America/New_York', wall: '2026-12-31T22:00', instant: utc('2027-01-01T03:00:00Z') },
    { name: 'UTC itself', tz: 'UTC', wall: '2026-02-28T23:59', instant: utc('2026-02-28T23:59:00Z') },
  ];
  for (const c of cases) {
    it(c.name, () => {
      expect(fromWall(c.wall, c.tz)).toBe(c.instant);
      expect(toWall(c.instant, c.tz)).toBe(c.wall);
    });
  }

  it('a time the clock skips is read with the offset before the change', () => {
    // Berlin goes from 02:00 to 03:00 on 29 March 2026.
    expect(fromWall('2026-03-29T02:30', 'Europe/Berlin')).toBe(utc('2026-03-29T01:30:00Z'));
  });

  it('an unknown zone is read as UTC, and a malformed value as nothing', () => {
    expect(fromWall('2026-05-01T12:00', 'Mars/Olympus')).toBe(utc('2026-05-01T12:00:00Z'));
    expect(toWall(utc('2026-05-01T12:00:00Z'), 'Mars/Olympus')).toBe('2026-05-01T12:00');
    expect(fromWall('2026-05-01 12:00', 'UTC')).toBeNull();
    expect(fromWall('', 'UTC')).toBeNull();
  });
});
