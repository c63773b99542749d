// The server's own words in the owner's language. The server writes its
// fixed texts (a reason it waits, a check's detail, a field's complaint, a
// line it adds to the chat) and its states in English; each one known here
// is shown in the owner's language, with the machine text inside it (an
// address, a path, a command, a name the owner typed) kept as it is and set
// left to right. A text not known here stays the server's own, and the view
// isolates it. Nothing here changes what a route sends: the English text is
// the key.
import { localDigits, type Lang } from './translate';

// A run of a shown text: words of the owner's language, or machine text
// ({ltr}) that is set left to right as it stands.
export type Run = string | { ltr: string };

export interface Said {
  runs: Run[];
  // false: the server's own words, not known here.
  known: boolean;
}

// A template's {1}, {2}… are the match's groups as machine text; {#1} a
// group that is a number, in the language's digits; {=word} is machine text
// written into the template itself.
type Template = { fa: string; en?: string };

const EXACT: Record<string, Template> = {
  // Why tasks do not start.
  'The agent engine is not installed: run the Orim AI installer again.': {
    fa: 'موتور عامل نصب نیست: برنامهٔ نصب Orim AI را دوباره اجرا کنید.',
  },
  'Sign in with your Orim account to start tasks (Settings \u203a Orim account).': {
    fa: 'برای شروع کارها با حساب Orim وارد شوید (تنظیمات › حساب Orim).',
  },
  "Orim no longer accepts this agent's sign-in: sign in with Orim again in Settings.": {
    fa: 'Orim دیگر ورود این عامل را نمی‌پذیرد: در تنظیمات دوباره با Orim وارد شوید.',
  },
  // The checks' details.
  'not signed in: sign in with your Orim account (Settings \u203a Orim account, or orim-agent login)': {
    fa: 'وارد نشده: با حساب Orim وارد شوید (تنظیمات › حساب Orim، یا {=orim-agent login})',
  },
  'direct (no proxy set)': { fa: 'مستقیم (پراکسی‌ای تنظیم نشده)' },
  'no browser DevTools URL set': { fa: 'نشانی DevTools مرورگر تنظیم نشده' },
  'no wiki remote configured': { fa: 'مخزن دوردست ویکی تنظیم نشده' },
  'no private files yet': { fa: 'هنوز پرونده‌ی خصوصی‌ای نیست' },
  'no Orim AI desktop app installed': { fa: 'برنامه‌ی رومیزی Orim AI نصب نیست' },
  'ffprobe not found (it ships with ffmpeg); reinstall ffmpeg': {
    fa: '{=ffprobe} پیدا نشد (همراه {=ffmpeg} می‌آید)؛ {=ffmpeg} را دوباره نصب کنید',
  },
  'ffmpeg not found: voice and video messages are only partly transcribed and voice replies are off; install ffmpeg (apt/dnf install ffmpeg, or brew install ffmpeg)': {
    fa: '{=ffmpeg} پیدا نشد: پیام‌های صوتی و ویدیویی تنها تا اندازه‌ای به نوشته برگردانده می‌شوند و پاسخ صوتی خاموش است؛ {=ffmpeg} را نصب کنید ({=apt/dnf install ffmpeg} یا {=brew install ffmpeg})',
  },
  'git needs the Xcode Command Line Tools: run xcode-select --install': {
    fa: 'Git به ابزارهای خط فرمان Xcode نیاز دارد: {=xcode-select --install} را اجرا کنید',
  },
  'the engine is not wired into this daemon': { fa: 'موتور به این سرویس وصل نشده است' },
  'timed out': { fa: 'زمانش سر رسید' },
  // Bridges, the agent's browser.
  'no bot token': { fa: 'توکن ربات تنظیم نشده' },
  'uv is not installed yet': { fa: 'هنوز {=uv} نصب نشده' },
  // Complaints about a field.
  required: { fa: 'لازم است' },
  'must be an object': { fa: 'باید یک شیء باشد' },
  'must be a str': { fa: 'باید متن باشد' },
  'must be a bool': { fa: 'باید درست یا نادرست باشد' },
  'must be a number of seconds >= 0': { fa: 'باید شمار ثانیه‌ها باشد، صفر یا بیشتر' },
  'must be a number of seconds between 1 and 600': { fa: 'باید شمار ثانیه‌ها باشد، از ۱ تا ۶۰۰' },
  'must be a sub-agent slug': { fa: 'باید شناسه‌ی یک کارمند باشد' },
  'check and notify are for schedule rules': { fa: '{=check} و {=notify} تنها برای قاعده‌های زمان‌بندی‌اند' },
  'group is for watcher (check) rules; a task can call send_to_group itself': {
    fa: '{=group} تنها برای قاعده‌های پاینده ({=check}) است؛ خود کار می‌تواند {=send_to_group} را صدا بزند',
  },
  'only Agent/**/*.md, Brain/*.md and Autopilot.md are allowed': {
    fa: 'تنها {=Agent/**/*.md}، {=Brain/*.md} و {=Autopilot.md} پذیرفته می‌شوند',
  },
  // The rules file's reader, on a fault in its JSON.
  'a text is not closed': { fa: 'متنی بسته نشده است' },
  'a bad \\u escape': { fa: 'یک {=\\u} نادرست' },
  'a bad escape': { fa: 'یک نویسه‌ی گریز نادرست' },
  'the text ends too early': { fa: 'متن زود پایان یافته است' },
  'more text after the end': { fa: 'پس از پایان، باز هم متن آمده است' },
  // Lines the server adds to the chat, and its names for the chat.
  'Chat cleared: new session': { fa: 'جلسه‌ی تازه‌ای آغاز شد' },
  Chat: { fa: 'گفتگو' },
};

const PATTERNS: [RegExp, Template][] = [
  [/^password must be at least (\d+) characters$/, { fa: 'گذرواژه باید دست‌کم {#1} نویسه باشد' }],
  [/^([a-z_.]+):? required$/, { fa: '{1} لازم است' }],
  [/^unknown kind (.+) \(schedule\|event\)$/, { fa: 'نوع ناشناخته‌ی {1} (زمان‌بندی یا رویداد)' }],
  [/^unknown agent (.+)$/, { fa: 'کارمند ناشناخته‌ی {1}' }],
  [/^expected (.+) before the end$/, { fa: 'پیش از پایان، {1} می‌بایست می‌آمد' }],
  [/^expected (.+)$/, { fa: 'اینجا {1} می‌بایست می‌آمد' }],
  [/^unexpected (.+)$/, { fa: '{1} اینجا نابه‌جاست' }],
  [/^(\S+) not found$/, { fa: '{1} پیدا نشد' }],
  [/^via (.+)$/, { fa: 'از راه {1}' }],
  [/^browser not reachable at (\S+): (.+)$/s, { fa: 'مرورگر در {1} در دسترس نیست: {2}' }],
  [/^no database yet at (.+) \(the daemon creates it on its first start\)$/, { fa: 'هنوز پایگاه داده‌ای در {1} نیست (سرویس در نخستین آغازش آن را می‌سازد)' }],
  [/^no secret key at (.+)$/s, { fa: 'کلید رمزی در {1} نیست' }],
  [/^no service installed \((.+)\); orim-agent install sets it up$/, { fa: 'سرویسی نصب نیست ({1})؛ {=orim-agent install} آن را برپا می‌کند' }],
  [/^exit (\d+)$/, { fa: 'پایان با کد {1}' }],
  [/^ffmpeg doesn't run: (.+)$/s, { fa: '{=ffmpeg} اجرا نمی‌شود: {1}' }],
];

// Machine text on its own: a path, an address, a version, a command's name.
const MACHINE = /^(?:[~.]?\/\S*|[A-Za-z]:\\\S*|[a-z][a-z0-9+.-]*:\/\/\S+|v?\d[\w.+-]*(?: \([^)]*\))?|[\w.-]+@[\w.-]+|[\w.-]+:\d+)$/;

function fill(lang: Lang, template: string, groups: string[]): Run[] {
  const runs: Run[] = [];
  let at = 0;
  for (const m of template.matchAll(/\{(#?)(\d+)\}|\{=([^}]+)\}/g)) {
    if (m.index > at) runs.push(template.slice(at, m.index));
    if (m[3] !== undefined) runs.push({ ltr: m[3] });
    else if (m[1] === '#') runs.push(localDigits(lang, groups[Number(m[2])] ?? ''));
    else runs.push({ ltr: groups[Number(m[2])] ?? '' });
    at = m.index + m[0].length;
  }
  if (at < template.length) runs.push(template.slice(at));
  // Words next to words are one run.
  return runs.reduce<Run[]>((out, r) => {
    const last = out[out.length - 1];
    if (typeof r === 'string' && typeof last === 'string') out[out.length - 1] = last + r;
    else out.push(r);
    return out;
  }, []);
}

// said: the server's text s in lang.
export function said(lang: Lang, s: string | null | undefined): Said {
  const text = (s ?? '').trim();
  if (text === '') return { runs: [], known: true };
  if (MACHINE.test(text)) return { runs: [{ ltr: text }], known: true };
  if (lang !== 'fa') return { runs: [text], known: true };
  const exact = EXACT[text];
  if (exact) return { runs: fill(lang, exact.fa, []), known: true };
  for (const [re, tpl] of PATTERNS) {
    const m = re.exec(text);
    if (m) return { runs: fill(lang, tpl.fa, [...m]), known: true };
  }
  // One word of a name's letters (a git remote, a key): machine text too.
  if (/^[a-z][a-z0-9_.-]*$/.test(text)) return { runs: [{ ltr: text }], known: true };
  return { runs: [text], known: false };
}

// The same as one plain text (for a toast, a title or a question box): the
// machine runs are isolated left to right inside it.
export function saidText(lang: Lang, s: string | null | undefined): string {
  const { runs, known } = said(lang, s);
  const flat = runs.map((r) => (typeof r === 'string' ? r : `\u2066${r.ltr}\u2069`)).join('');
  return known ? flat : `\u2068${flat}\u2069`;
}

// The states the server reports (of the Orim account, a bridge, a check, a
// task, an engine check) by their codes.
const STATES: Record<string, { fa: string; en: string }> = {
  ok: { fa: 'درست', en: 'OK' },
  unknown: { fa: 'نامعلوم', en: 'unknown' },
  disabled: { fa: 'خاموش', en: 'off' },
  enabled: { fa: 'روشن', en: 'on' },
  signin: { fa: 'نیاز به ورود', en: 'sign-in needed' },
  starting: { fa: 'در حال آغاز', en: 'starting' },
  auth_failed: { fa: 'ورود پذیرفته نشد', en: 'sign-in refused' },
  conflict: { fa: 'ناسازگاری', en: 'conflict' },
  error: { fa: 'خطا', en: 'error' },
  pending: { fa: 'در انتظار', en: 'pending' },
  confirm: { fa: 'در انتظار تأیید', en: 'awaiting confirmation' },
  done: { fa: 'انجام شد', en: 'done' },
  not_found: { fa: 'پیدا نشد', en: 'not found' },
  found: { fa: 'پیدا شد', en: 'found' },
  warn: { fa: 'هشدار', en: 'warning' },
  fail: { fa: 'ناموفق', en: 'failed' },
  skip: { fa: 'رد شد', en: 'skipped' },
  account: { fa: 'حساب Orim', en: 'Orim account' },
  none: { fa: 'هیچ', en: 'none' },
  chat: { fa: 'گفتگو', en: 'chat' },
  task: { fa: 'کار', en: 'task' },
};

// stateName: a state's name in lang, or null for a code not known here.
export function stateName(lang: Lang, code: string | null | undefined): string | null {
  return STATES[code ?? '']?.[lang] ?? null;
}

// The checks of the system's health by their names.
const CHECKS: Record<string, { fa: string; en: string }> = {
  engine: { fa: 'موتور عامل', en: 'Agent engine' },
  git: { fa: 'Git', en: 'Git' },
  git_bash: { fa: 'Git Bash', en: 'Git Bash' },
  node: { fa: 'Node.js', en: 'Node.js' },
  ffmpeg: { fa: 'FFmpeg', en: 'FFmpeg' },
  cdp: { fa: 'مرورگر عامل', en: "Agent's browser" },
  wiki_remote: { fa: 'مخزن دوردست ویکی', en: 'Wiki remote' },
  proxy: { fa: 'پراکسی', en: 'Proxy' },
  account: { fa: 'حساب Orim', en: 'Orim account' },
  database: { fa: 'پایگاه داده', en: 'Database' },
  disk: { fa: 'فضای دیسک', en: 'Disk space' },
  secret_key: { fa: 'کلید رمز', en: 'Secret key' },
  service: { fa: 'سرویس سیستم', en: 'System service' },
  root_guard: { fa: 'اجرا بدون دسترسی ریشه', en: 'Not running as root' },
  token_helper: { fa: 'کمک‌کار توکن', en: 'Token helper' },
  webview2: { fa: 'WebView2', en: 'WebView2' },
  acl: { fa: 'دسترسی پرونده‌ها', en: 'File access' },
};

// checkName: a check's name in lang (a bundle's check by its bundle's id);
// an unknown one as the server wrote it.
export function checkName(lang: Lang, name: string): { text: string; known: boolean } {
  const c = CHECKS[name];
  if (c) return { text: c[lang], known: true };
  const bundle = /^bundle_(.+)$/.exec(name);
  if (bundle) return { text: lang === 'fa' ? `بسته‌ی \u2066${bundle[1]}\u2069` : `Bundle \u2066${bundle[1]}\u2069`, known: true };
  return { text: name, known: false };
}

// The agent's own tools (served to the engine as mcp__agent__<name>) and
// the engine's, by their human names.
const TOOLS: Record<string, { fa: string; en: string }> = {
  ask_owner: { fa: 'پرسش از مالک', en: 'Ask the owner' },
  file_decision: { fa: 'ثبت تصمیم', en: 'File a decision' },
  notify_owner: { fa: 'خبر دادن به مالک', en: 'Notify the owner' },
  send_to_group: { fa: 'فرستادن به گروه', en: 'Send to a group' },
  list_groups: { fa: 'فهرست گروه‌ها', en: 'List groups' },
  transcribe_media: { fa: 'نوشتن متن صدا و ویدیو', en: 'Transcribe media' },
  speak: { fa: 'پاسخ صوتی', en: 'Speak' },
  add_connector: { fa: 'افزودن اتصال', en: 'Add a connector' },
  create_task: { fa: 'ساختن کار', en: 'Create a task' },
  list_tasks: { fa: 'فهرست کارها', en: 'List tasks' },
  request_review: { fa: 'درخواست بازبینی', en: 'Request a review' },
  list_my_inbox: { fa: 'فهرست صندوق', en: 'List my inbox' },
  withdraw_inbox_item: { fa: 'پس گرفتن از صندوق', en: 'Withdraw from the inbox' },
  list_agents: { fa: 'فهرست کارمندان', en: 'List agents' },
  agent_status: { fa: 'وضعیت کارمند', en: "An agent's status" },
  tell_agent: { fa: 'پیام به کارمند', en: 'Tell an agent' },
  draft_agent: { fa: 'پیش‌نویس کارمند', en: 'Draft an agent' },
  inbox_summary: { fa: 'خلاصه‌ی صندوق', en: 'Inbox summary' },
  decide: { fa: 'تصمیم‌گیری', en: 'Decide' },
  Bash: { fa: 'اجرای فرمان', en: 'Run a command' },
  Read: { fa: 'خواندن پرونده', en: 'Read a file' },
  Write: { fa: 'نوشتن پرونده', en: 'Write a file' },
  Edit: { fa: 'ویرایش پرونده', en: 'Edit a file' },
  MultiEdit: { fa: 'ویرایش پرونده', en: 'Edit a file' },
  Glob: { fa: 'یافتن پرونده‌ها', en: 'Find files' },
  Grep: { fa: 'جستجو در پرونده‌ها', en: 'Search files' },
  LS: { fa: 'فهرست پوشه', en: 'List a folder' },
  WebFetch: { fa: 'خواندن صفحه‌ی وب', en: 'Fetch a web page' },
  WebSearch: { fa: 'جستجوی وب', en: 'Search the web' },
  Task: { fa: 'کار فرعی', en: 'Sub-task' },
  TodoWrite: { fa: 'فهرست کارها', en: 'To-do list' },
};

// toolName: a tool's human name in lang, or null for a tool not known
// here (a connector's own tool), which is shown by its name.
export function toolName(lang: Lang, name: string): string | null {
  const own = /^mcp__agent__(.+)$/.exec(name);
  return TOOLS[own ? own[1]! : name]?.[lang] ?? null;
}

// The titles the server gives its own tasks (the chat's), in lang; any
// other title is someone's words and stays as it is.
const TITLES: Record<string, { fa: string; en: string }> = { Chat: { fa: 'گفتگو', en: 'Chat' } };
export function taskTitle(lang: Lang, title: string): string {
  return TITLES[title]?.[lang] ?? title;
}

// A connector template's name: the product's name, with the catalogue's
// note that it signs in put in the owner's language.
export function templateName(lang: Lang, name: string): string {
  return lang === 'fa' ? name.replace(/ \(sign in\)$/, ' (با ورود)') : name;
}
