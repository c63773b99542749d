import { describe, expect, it } from 'vitest';
import { checkName, said, saidText, stateName, toolName } from '../../src/i18n/server';

describe("the server's words in Persian", () => {
  it.each([
    // A fixed text, with its machine text kept apart.
    ['no bot token', ['توکن ربات تنظیم نشده'], true],
    ['uv is not installed yet', ['هنوز ', { ltr: 'uv' }, ' نصب نشده'], true],
    // A pattern: its number in Persian digits, its names as machine text.
    ['password must be at least 10 characters', ['گذرواژه باید دست‌کم ۱۰ نویسه باشد'], true],
    ["unknown kind 'sometimes' (schedule|event)", ['نوع ناشناخته‌ی ', { ltr: "'sometimes'" }, ' (زمان‌بندی یا رویداد)'], true],
    ['prompt required', [{ ltr: 'prompt' }, ' لازم است'], true],
    ['expected "}"', ['اینجا ', { ltr: '"}"' }, ' می‌بایست می‌آمد'], true],
    ['git not found', [{ ltr: 'git' }, ' پیدا نشد'], true],
    // Machine text on its own stays as it is.
    ['/usr/bin/git', [{ ltr: '/usr/bin/git' }], true],
    ['127.0.0.1:18941', [{ ltr: '127.0.0.1:18941' }], true],
    // Words not known here are the server's own.
    ['something new happened', ['something new happened'], false],
  ] as const)('%s', (text, runs, known) => {
    expect(said('fa', text)).toEqual({ runs, known });
  });

  it('keeps the English text in English', () => {
    expect(said('en', 'no bot token')).toEqual({ runs: ['no bot token'], known: true });
  });

  it('isolates machine runs and unknown texts in a plain text', () => {
    expect(saidText('fa', 'git not found')).toBe('\u2066git\u2069 پیدا نشد');
    expect(saidText('fa', 'odd words')).toBe('\u2068odd words\u2069');
  });

  it('names states, checks and tools', () => {
    expect(stateName('fa', 'disabled')).toBe('خاموش');
    expect(stateName('fa', 'unheard-of')).toBeNull();
    expect(checkName('fa', 'engine')).toEqual({ text: 'موتور عامل', known: true });
    expect(checkName('fa', 'bundle_kelmo')).toEqual({ text: 'بسته‌ی \u2066kelmo\u2069', known: true });
    expect(toolName('fa', 'mcp__agent__ask_owner')).toBe('پرسش از مالک');
    expect(toolName('en', 'Bash')).toBe('Run a command');
    expect(toolName('fa', 'mcp__github__create_issue')).toBeNull();
  });
});
