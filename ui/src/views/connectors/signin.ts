// Opening an OAuth sign-in in a window of its own. In a browser the window
// is opened at once, inside the click (a window opened later, after the
// server answered, would be stopped as a pop-up), and sent to the sign-in
// page once its address is known, without a handle back to this page. In
// the desktop program the shell turns window.open into its sign-in child
// window, and watches that window reach the callback page.
import { inDesktop } from '../../api/client';
import type { SigninStarted } from '../../api/connectors';

export async function openSignin(start: () => Promise<SigninStarted>): Promise<SigninStarted> {
  if (inDesktop()) {
    const s = await start();
    window.open(s.authorize_url, '_blank');
    return s;
  }
  const w = window.open('', '_blank', 'popup,width=520,height=720');
  try {
    const s = await start();
    if (w && !w.closed) {
      w.opener = null;
      w.location.href = s.authorize_url;
    } else {
      window.open(s.authorize_url, '_blank', 'noopener');
    }
    return s;
  } catch (e) {
    w?.close();
    throw e;
  }
}

// The sign-in states the server publishes, as the page shows them.
export type SigninState =
  | 'started'
  | 'signed_in'
  | 'expired'
  | 'failed'
  | 'cancelled'
  | 'signed_out'
  | 'needs_signin'
  | 'saved';
