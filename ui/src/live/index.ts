// The app's single event client, over the desktop window's stream when the
// page runs in the window, else over the websocket.
import { inDesktop } from '../api/client';
import { EventClient } from './events';
import { desktopTransport, websocketTransport } from './transport';

export interface LiveHooks {
  revoked(): void;
  probe(): void;
}

const hooks: LiveHooks = { revoked() {}, probe() {} };

let client: EventClient | null = null;

export function live(): EventClient {
  if (!client) {
    client = new EventClient({
      transport: inDesktop() ? desktopTransport() : websocketTransport(),
      revoked: () => hooks.revoked(),
      probe: () => hooks.probe(),
    });
  }
  return client;
}

export function setLiveHooks(h: LiveHooks): void {
  hooks.revoked = h.revoked;
  hooks.probe = h.probe;
}
