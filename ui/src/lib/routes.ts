// The views the shell knows: each one's address, its name in the
// navigation and its icon, and how the side bar groups them.
import type { Component } from 'svelte';
import type { Key } from '../i18n/translate';
import House from '@lucide/svelte/icons/house';
import MessageCircle from '@lucide/svelte/icons/message-circle';
import Users from '@lucide/svelte/icons/users';
import MessagesSquare from '@lucide/svelte/icons/messages-square';
import ListTodo from '@lucide/svelte/icons/list-todo';
import Inbox from '@lucide/svelte/icons/inbox';
import ClipboardList from '@lucide/svelte/icons/clipboard-list';
import BookOpen from '@lucide/svelte/icons/book-open';
import Sparkles from '@lucide/svelte/icons/sparkles';
import ScrollText from '@lucide/svelte/icons/scroll-text';
import Plug from '@lucide/svelte/icons/plug';
import RadioTower from '@lucide/svelte/icons/radio-tower';
import CircleUserRound from '@lucide/svelte/icons/circle-user-round';
import AppWindow from '@lucide/svelte/icons/app-window';
import SlidersHorizontal from '@lucide/svelte/icons/sliders-horizontal';
import HardDrive from '@lucide/svelte/icons/hard-drive';
import Activity from '@lucide/svelte/icons/activity';
import GlobeLock from '@lucide/svelte/icons/globe-lock';
import ShieldCheck from '@lucide/svelte/icons/shield-check';

export type Route =
  | 'home'
  | 'chat'
  | 'tasks'
  | 'agents'
  | 'conversations'
  | 'inbox'
  | 'work'
  | 'wiki'
  | 'skills'
  | 'rules'
  | 'connectors'
  | 'settings'
  | 'bridges'
  | 'account'
  | 'storage'
  | 'browser'
  | 'system'
  | 'access'
  | 'security';

export interface View {
  id: Route;
  key: Key;
  hash: string;
  icon: Component;
}

const view = (id: Route, key: Key, icon: Component): View => ({ id, key, hash: id === 'home' ? '#/' : `#/${id}`, icon });

export const VIEWS: Record<Route, View> = {
  home: view('home', 'nav.home', House),
  chat: view('chat', 'nav.chat', MessageCircle),
  agents: view('agents', 'nav.agents', Users),
  conversations: view('conversations', 'nav.conversations', MessagesSquare),
  tasks: view('tasks', 'nav.tasks', ListTodo),
  inbox: view('inbox', 'nav.inbox', Inbox),
  work: view('work', 'nav.work', ClipboardList),
  wiki: view('wiki', 'nav.wiki', BookOpen),
  skills: view('skills', 'nav.skills', Sparkles),
  rules: view('rules', 'nav.rules', ScrollText),
  connectors: view('connectors', 'nav.connectors', Plug),
  bridges: view('bridges', 'nav.bridges', RadioTower),
  account: view('account', 'nav.account', CircleUserRound),
  browser: view('browser', 'nav.browser', AppWindow),
  settings: view('settings', 'nav.settings', SlidersHorizontal),
  storage: view('storage', 'nav.storage', HardDrive),
  system: view('system', 'nav.system', Activity),
  access: view('access', 'nav.access', GlobeLock),
  security: view('security', 'nav.security', ShieldCheck),
};

// The side bar: home and the chat first, then the sub-agents (their chats
// are listed under them), then the groups.
export const LEAD: Route[] = ['home', 'chat'];
export const GROUPS: { key: Key; routes: Route[] }[] = [
  { key: 'nav.group.work', routes: ['tasks', 'inbox', 'work'] },
  { key: 'nav.group.knowledge', routes: ['wiki', 'skills', 'rules'] },
  { key: 'nav.group.connections', routes: ['connectors', 'bridges', 'account', 'browser'] },
  { key: 'nav.group.admin', routes: ['settings', 'storage', 'system', 'access', 'security'] },
];
// The phone's bottom bar, beside its "more".
export const QUICK: Route[] = ['chat', 'inbox', 'tasks'];

export function routeOf(hash: string): Route {
  // The OAuth callback page links back to the connectors under settings.
  if (/^#\/settings\/connectors\b/.test(hash)) return 'connectors';
  const name = hash.replace(/^#\/?/, '').split(/[/?]/)[0] ?? '';
  return Object.hasOwn(VIEWS, name) ? (name as Route) : 'home';
}
