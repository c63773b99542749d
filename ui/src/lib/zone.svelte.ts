// The owner's time zone (the server's setting, read from the status once)
// and the dates shown and entered in it: snooze times and due dates mean
// the owner's clock, whatever the browser's zone.
import { status } from '../api/system';
import { lang } from '../i18n/index.svelte';
import { zoneOr } from './zonetime';

export { fromWall, toWall } from './zonetime';

const state = $state({ tz: '' });
let asked = false;

export function ownerZone(): string {
  if (!asked) {
    asked = true;
    status().then(
      (s) => {
        const tz = (s as unknown as { tz?: unknown }).tz;
        state.tz = typeof tz === 'string' ? tz : '';
      },
      () => (asked = false),
    );
  }
  return state.tz || 'UTC';
}

// inZone: an instant written for the reader in the owner's zone.
export function inZone(epoch: number, tz: string, withDay = true): string {
  const l = lang();
  return new Intl.DateTimeFormat(l === 'fa' ? 'fa-IR' : 'en-US', {
    timeZone: zoneOr(tz),
    weekday: withDay ? 'long' : undefined,
    month: withDay ? 'short' : undefined,
    day: withDay ? 'numeric' : undefined,
    hour: '2-digit',
    minute: '2-digit',
    calendar: l === 'fa' ? 'persian' : 'gregory',
    numberingSystem: l === 'fa' ? 'arabext' : 'latn',
  }).format(new Date(epoch * 1000));
}
