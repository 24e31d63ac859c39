// A vitest reporter that prints the ten slowest tests of a run at its end, so a slow
// test is seen the day it lands. The default reporter still prints everything else.
import type { Reporter, TestModule } from 'vitest/node';
import { relative } from 'node:path';

const SHOWN = 10;

export default class SlowestReporter implements Reporter {
  onTestRunEnd(testModules: ReadonlyArray<TestModule>): void {
    const timed: Array<{ ms: number; name: string }> = [];
    for (const module of testModules) {
      const file = relative(process.cwd(), module.moduleId);
      for (const test of module.children.allTests()) {
        const ms = test.diagnostic()?.duration;
        if (typeof ms === 'number') timed.push({ ms, name: `${file} > ${test.fullName}` });
      }
    }
    if (timed.length === 0) return;
    timed.sort((a, b) => b.ms - a.ms);
    const lines = timed.slice(0, SHOWN).map(({ ms, name }) => `${(ms / 1000).toFixed(1).padStart(7)} s  ${name}`);
    process.stdout.write(`\nThe ${Math.min(SHOWN, timed.length)} slowest tests of this run:\n${lines.join('\n')}\n`);
  }
}
