// Catches formatter faults that put wrong or unsafe text on screen: a zero that prints,
// a placeholder filled twice, a value inserted as markup, rounding that drifts.
import { describe, expect, test } from 'vitest';
import { escapeHtml, formatText, startsWithAny, stripPrefix, toText } from './text';

describe('formatText', () => {
  test.each([
    ['no argument list leaves placeholders', 'a %1 b', null, 'a %1 b'],
    ['an empty list leaves placeholders', 'a %1 b', [], 'a %1 b'],
    ['an absent text is empty', undefined, ['x'], ''],
    ['a single argument counts as a list of one', 'hi %1', 'you', 'hi you'],
    ['the number 0 prints as the empty text', '[%1]', [0], '[]'],
    ['the text "0" prints as 0', '[%1]', ['0'], '[0]'],
    ['false, null and "" print as the empty text', '[%1|%2|%3]', [false, null, ''], '[||]'],
    ['a placeholder beyond the list is empty', '%1/%2', ['a'], 'a/'],
    ['placeholders fill left to right in any order', '%2 %1 %2', ['a', 'b'], 'b a b'],
    ['"%10" is argument ten, not argument one and a zero', '%10', ['a'], ''],
    ['"%1s" is the value as text', '<%1s>', ['v'], '<v>'],
    ['an inserted "%2" is not filled again', '%1 %2', ['%2', 'b'], '%2 b'],
    ['true prints as text', '%1', [true], 'true'],
  ])('%s', (_name, text, args, expected) => {
    expect(formatText(text, args as never)).toBe(expected);
  });

  test.each([
    ['%1d', [2.5], '3'],
    ['%1d', [-2.5], '-3'],
    ['%1d', [2.49], '2'],
    ['%1d', ['-0.4'], '0'],
    ['%1d', ['12abc'], '12'],
    ['%1d', ['abc'], '0'],
    ['%1d', [' 7.5 seconds'], '8'],
    ['%1f.2', [2.675], '2.68'],
    ['%1f.2', [1.005], '1.01'],
    ['%1f.2', ['-1.005'], '-1.01'],
    ['%1f.2', [9.999], '10.00'],
    ['%1f.1', ['1e2'], '100.0'],
    ['%1f.3', ['1e-7'], '0.000'],
    ['%1f', [3.7], '4'],
    ['%1f.2', [0.004], '0.00'],
    ['%1d', [0], ''],
  ])('%s of %j rounds half away from zero to %s', (text, args, expected) => {
    expect(formatText(text, args)).toBe(expected);
  });

  test('inserted values are escaped by default, the text around them never', () => {
    expect(formatText('<strong>%1</strong>', ['<img src=x onerror=alert(1)>'])).toBe(
      '<strong>&lt;img src=x onerror=alert(1)&gt;</strong>',
    );
  });

  test('raw insertion happens only when asked for', () => {
    expect(formatText('Open %1', ['<em>Sync</em>'], false)).toBe('Open <em>Sync</em>');
  });

  test('with no arguments the markup of the text itself is kept', () => {
    expect(formatText('<p>a &amp; b</p>', null)).toBe('<p>a &amp; b</p>');
  });
});

describe('escapeHtml', () => {
  test.each([
    [`& < > " ' \``, '&amp; &lt; &gt; &quot; &#x27; &#x60;'],
    ['&amp;', '&amp;amp;'],
    [undefined, ''],
    [null, ''],
    [0, '0'],
    ['plain', 'plain'],
  ])('%j -> %j', (value, expected) => {
    expect(escapeHtml(value)).toBe(expected);
  });
});

describe('small text helpers', () => {
  test.each([
    [undefined, ''],
    [null, ''],
    ['', ''],
    [0, ''],
    [false, ''],
    [12, '12'],
    ['0', '0'],
    [true, 'true'],
  ])('toText(%j) is %j', (value, expected) => {
    expect(toText(value)).toBe(expected);
  });

  test.each([
    ['otpauth://totp/x', 'otpauth://', true],
    ['otpauth://totp/x', ['https://', 'otpauth://'], true],
    ['http://', ['https://'], false],
    [undefined, ['a'], false],
    [undefined, [''], true],
    ['abc', [], false],
  ])('startsWithAny(%j, %j) is %s', (text, prefixes, expected) => {
    expect(startsWithAny(text, prefixes)).toBe(expected);
  });

  test.each([
    ['bkp_abc', 'bkp_', 'abc'],
    ['bkp_bkp_abc', 'bkp_', 'bkp_abc'],
    ['abc', 'bkp_', 'abc'],
    ['abc', '', 'abc'],
    [undefined, 'x', ''],
  ])('stripPrefix(%j, %j) is %j', (text, prefix, expected) => {
    expect(stripPrefix(text, prefix)).toBe(expected);
  });
});
