// The Persian names and help texts of the settings and their sections. The
// catalogue's own texts are English; a setting missing here shows them.
import { t } from '../../i18n/index.svelte';
import type { Key } from '../../i18n/translate';

export const sectionKeys: Record<string, Key> = {
  identity: 'settings.section.identity',
  engine: 'settings.section.engine',
  kelmo: 'settings.section.kelmo',
  guardrails: 'settings.section.guardrails',
  connectors: 'settings.section.connectors',
  bridges: 'settings.section.bridges',
  network: 'settings.section.network',
};

// A section's name in the reader's language; the catalogue's own label for
// a section this table does not know.
export function sectionName(s: { id: string; label: string }): string {
  const key = sectionKeys[s.id];
  return key ? t(key) : s.label;
}

export interface Text {
  label: string;
  help?: string;
}

export const faSections: Record<string, string> = {
  identity: 'اوریم برای چه کسی کار می‌کند.',
  engine: 'چند کار هم‌زمان، چه وقت، و کلید توقف.',
  kelmo: 'اوریم فقط از راه حساب اوریم تو وصل می‌شود (با آن وارد شو)؛ و صدا: نوشتن گفتار، خواندن متن و پاسخ صوتی.',
  guardrails: 'قاعده‌های راهنما: اوریم با دسترسی کامل اجرا می‌شود و می‌تواند از آن‌ها بگذرد.',
  connectors: 'سرورهای MCP که عامل می‌تواند به کار ببرد.',
  bridges: 'ربات‌های تلگرام و بله.',
  network: 'یک پراکسی برای هر جایی که اوریم به آن وصل می‌شود: اوریم، پل‌ها، اتصال‌ها، دریافت‌ها، کارهای عامل و مرورگرش.',
};

export const faFields: Record<string, Text> = {
  'owner.name': { label: 'نام تو' },
  'owner.language': { label: 'زبان' },
  'owner.timezone': { label: 'منطقهٔ زمانی', help: 'برای بازهٔ شب، زمان‌بندی‌ها و گزارش مصرف.' },
  max_tasks: { label: 'کارهای هم‌زمان', help: 'چند کار با هم اجرا شود (۱ تا ۱۵)؛ گفت‌وگو جدا حساب می‌شود.' },
  night: { label: 'بازهٔ شب', help: 'کارهای دسته‌ای فقط در این بازه شروع می‌شوند (به وقت تو)، به شکل HH:MM-HH:MM.' },
  killed: { label: 'کلید توقف', help: 'همهٔ کارهای در حال اجرا می‌ایستند و کاری شروع نمی‌شود.' },
  'chat.idle_reflect_minutes': { label: 'بازنگری پس از بیکاری (دقیقه)', help: 'پس از این چند دقیقه بی‌کاری، هر گفت‌وگو خودش را مرور و فشرده می‌کند. ۰ خاموش؛ حداکثر ۱۴۴۰.' },
  'work.archive_done_days': { label: 'بایگانی کارهای انجام‌شده (روز)', help: 'بند تیک‌خورده پس از این چند روز به گزارش می‌رود. ۰ خاموش؛ حداکثر ۳۶۵.' },
  'update.auto': { label: 'به‌روزرسانی خودکار', help: 'نسخهٔ امضاشدهٔ تازه فقط وقتی کاری در اجرا نیست نصب می‌شود و اگر سالم بالا نیاید، نسخهٔ پیشین برمی‌گردد.' },
  'update.channel': { label: 'کانال به‌روزرسانی', help: 'کدام نسخه‌ها دنبال شوند. فقط stable هست.' },
  'tasks.default_model': { label: 'مدل کارهای پس‌زمینه', help: 'کارهای پس‌زمینه با این مدل شروع می‌شوند؛ خالی یعنی همان مدل گفت‌وگو.' },
  'media.voice_replies': { label: 'پاسخ صوتی', help: 'به پیام صوتی در تلگرام یا بله با پیام صوتی هم پاسخ داده شود (فقط پاسخ‌های کوتاه).' },
  'media.tts_voice': { label: 'صدا', help: 'صدای فارسی عامل.' },
  'media.daily_budget': { label: 'بودجهٔ روزانهٔ رسانه', help: 'اعتبار اوریمی که عامل هر روز برای کارهای صوتی خودش خرج می‌کند؛ ۰ خاموش.' },
  'guardrails.deny': { label: 'قاعده‌های منع', help: 'قاعده‌های اجازهٔ ابزارهای عامل، یکی در هر سطر. راهنما هستند، نه دیوار.' },
  'guardrails.ask': { label: 'قاعده‌های پرسش', help: 'کارهایی که عامل پیش از آن‌ها می‌پرسد، یکی در هر سطر.' },
  'guardrails.persona': { label: 'دستورهای پایهٔ عامل', help: 'جای‌نگه‌دارها: {owner} {language} {timezone} {wiki} {rules}. خالی یعنی پیش‌فرض.' },
  'guardrails.persona_rules': { label: 'قاعده‌های افزوده', help: 'به دستورهای پایهٔ عامل افزوده می‌شود.' },
  'tools.verification.enabled': { label: 'برنامه‌نویسی بازبینی‌شدهٔ اوریم', help: 'پیش از پایان، آزمون‌های مخزن‌های تغییرکرده اجرا و خطاها تا حدی درست می‌شوند.' },
  'tools.rtk.enabled': { label: 'RTK (خروجی فشردهٔ فرمان‌ها)', help: 'خروجی فرمان‌ها پیش از خواندن عامل کوتاه می‌شود (توکن کمتر).' },
  'tools.codegraph.enabled': { label: 'CodeGraph (جست‌وجوی کد)', help: 'نمودار دانش کد به جای خواندن پرونده‌های بسیار.' },
  'tools.kelmo_mcp.enabled': { label: 'MCP اوریم', help: 'ابزارهای خود اوریم (ساخت رسانه) در هر کار، با اعتبار حساب اوریم تو.' },
  'tools.browser_harness.enabled': { label: 'مرورگر عامل', help: 'عامل یک کروم واقعی را می‌گرداند. خاموش: کارها مرورگر ندارند.' },
  'mcp.servers': { label: 'سرورهای MCP', help: 'به شکل JSON. مقدارهای env و headers رمزگذاری شده نگه داشته می‌شوند.' },
  'bridges.telegram.enabled': { label: 'تلگرام روشن' },
  'bridges.telegram.token': { label: 'توکن ربات تلگرام' },
  'bridges.telegram.owner_id': { label: 'شناسهٔ صاحب در تلگرام', help: 'با جفت کردن گذاشته می‌شود؛ فقط همین حساب با ربات کار می‌کند.' },
  'bridges.telegram.chat_id': { label: 'شناسهٔ گفت‌وگوی تلگرام' },
  'bridges.telegram.group_reply': { label: 'پاسخ در گروه', help: 'group: پاسخ در همان گروه؛ dm: در گفت‌وگوی خصوصی تو.' },
  'bridges.telegram.groups': { label: 'گروه‌های تلگرام', help: 'به شکل JSON؛ {"<chat id>": false} یک گروه را خاموش می‌کند.' },
  'bridges.bale.enabled': { label: 'بله روشن' },
  'bridges.bale.token': { label: 'توکن ربات بله' },
  'bridges.bale.owner_id': { label: 'شناسهٔ صاحب در بله', help: 'با جفت کردن گذاشته می‌شود؛ فقط همین حساب با ربات کار می‌کند.' },
  'network.proxy': { label: 'پراکسی', help: 'نشانی http:// یا https:// یا socks5:// یا socks5h://، با user:pass@ اگر لازم است (گذرواژه رمزگذاری می‌شود). خالی: بی‌واسطه.' },
  'network.no_proxy': { label: 'بدون پراکسی', help: 'میزبان‌هایی که از پراکسی نمی‌گذرند، جداشده با ویرگول: نام، .نام، نشانی IP، بازهٔ CIDR یا host:port.' },
  'metrics.token': {
    label: 'توکن سنجه‌ها',
    help: 'خواننده‌ای از رایانهٔ دیگر سنجه‌های ‎/metrics‎ را با این توکن در سرآیند ‎Authorization: Bearer‎ می‌خواند. خالی: فقط صاحب روی همین رایانه و نشست‌های واردشده.',
  },
};
