// Headless Chromium for the end-to-end suite and the browser bench: reads one
// JSON command per line on standard input and answers one JSON line each.
//
//   {"id", "op": "eval", "url", "fn", "args", "files", "fileInput"}  runs
//       fn(gw, args) in the page at url (kept open between commands) after
//       choosing `files` in its file input (selector `fileInput`, default
//       #files); answers its JSON result, or the error it threw. A page
//       tells that it is ready with <body data-ready="true">.
//   {"id", "op": "download", "url", "fn", "args", "save"}  the same, and the
//       browser's own download that fn starts is saved to `save`.
//   {"id", "op": "static", "url", "screenshot", "allow", "styles"}  loads url
//       with scripts off, refusing every request outside the `allow` origins;
//       answers the page's text, the refused addresses, what the page wrote
//       on the console (a policy's refusals among it) and the computed value
//       of each [selector, property] of `styles`.
//   {"id", "op": "press", "url", "selector", "key", "files"}  focuses
//       `selector` and presses `key` on the keyboard; with `files`, the file
//       chooser that the key must open gets them. Answers the id of the
//       element that has the focus afterwards.
//   {"id", "op": "axe", "url", "screenshot"}  runs axe-core on the page as
//       it is now; answers its violations ({id, impact, help, nodes}).
//
// The first line written is {"ready": version} or {"unavailable": reason}.
import {existsSync} from 'node:fs';
import {createInterface} from 'node:readline';
import {fileURLToPath} from 'node:url';
import {chromium} from 'playwright-core';

const axePath = fileURLToPath(new URL('./node_modules/axe-core/axe.min.js', import.meta.url));

const executablePath = process.env.CHROMIUM || '/usr/bin/chromium';
const write = (value) => process.stdout.write(JSON.stringify(value) + '\n');

let browser;
try {
  browser = await chromium.launch({
    executablePath,
    args: ['--no-sandbox'],
  });
} catch (e) {
  write({unavailable: `${executablePath} does not start: ${e.message.split('\n')[0]}`});
  process.exit(0);
}
const context = await browser.newContext({acceptDownloads: true});
const pages = new Map();

async function pageAt(url) {
  let page = pages.get(url);
  if (!page) {
    page = await context.newPage();
    page.on('console', (m) => process.stderr.write(`[page ${url}] ${m.text()}\n`));
    // Listening from the start: interception of the file chooser begins
    // only once a listener is there, and a key pressed before would open
    // the browser's own dialog instead.
    page.choosers = [];
    page.on('filechooser', (chooser) => page.choosers.push(chooser));
    await page.goto(url);
    await page.waitForSelector('body[data-ready="true"]');
    pages.set(url, page);
  }
  return page;
}

function run(page, fn, args) {
  return page.evaluate(async ({fn, args}) => {
    try {
      // eslint-disable-next-line no-eval
      return {result: await (0, eval)(`(${fn})`)(window.gw, args)};
    } catch (e) {
      return {error: {name: e?.name, message: String(e?.message ?? e), status: e?.status,
                      code: e?.code, closeCode: e?.closeCode}};
    }
  }, {fn, args});
}

async function handle(cmd) {
  switch (cmd.op) {
    case 'eval': {
      const page = await pageAt(cmd.url);
      if (cmd.files) await page.setInputFiles(cmd.fileInput ?? '#files', cmd.files);
      return run(page, cmd.fn, cmd.args ?? {});
    }
    case 'download': {
      const page = await pageAt(cmd.url);
      const [download, answer] = await Promise.all([
        page.waitForEvent('download'), run(page, cmd.fn, cmd.args ?? {})]);
      await download.saveAs(cmd.save);
      return {...answer, filename: download.suggestedFilename(), failure: await download.failure()};
    }
    case 'static': {
      const ctx = await browser.newContext({javaScriptEnabled: false});
      const refused = [];
      await ctx.route('**/*', (route) => {
        const url = route.request().url();
        if ((cmd.allow ?? []).some((origin) => url.startsWith(origin + '/'))) return route.continue();
        refused.push(url);
        return route.abort('internetdisconnected');
      });
      try {
        const page = await ctx.newPage();
        const console = [];
        page.on('console', (m) => console.push(m.text()));
        const response = await page.goto(cmd.url, {waitUntil: 'load'});
        const text = await page.innerText('body');
        const links = await page.$$eval('a[href]', (as) => as.map((a) => a.href));
        const styles = [];
        for (const [selector, property] of cmd.styles ?? []) {
          styles.push(await page.$eval(selector, (e, p) => getComputedStyle(e).getPropertyValue(p), property));
        }
        if (cmd.screenshot) await page.screenshot({path: cmd.screenshot, fullPage: true});
        return {status: response.status(), text, links, refused, console, styles};
      } finally {
        await ctx.close();
      }
    }
    case 'press': {
      const page = await pageAt(cmd.url);
      await page.focus(cmd.selector);
      page.choosers.length = 0;
      await page.keyboard.press(cmd.key);
      if (cmd.files) {
        for (let waited = 0; !page.choosers.length; waited += 20) {
          if (waited > 5000) throw new Error(`${cmd.key} on ${cmd.selector} opened no file chooser`);
          await new Promise((resolve) => setTimeout(resolve, 20));
        }
        await page.choosers.shift().setFiles(cmd.files);
      }
      return {focused: await page.evaluate(() => document.activeElement?.id ?? null)};
    }
    case 'axe': {
      if (!existsSync(axePath)) return {unavailable: 'axe-core is not installed'};
      const page = await pageAt(cmd.url);
      if (!(await page.evaluate(() => 'axe' in window))) await page.addScriptTag({path: axePath});
      const violations = await page.evaluate(async () => {
        const result = await window.axe.run(document, {resultTypes: ['violations']});
        return result.violations.map((v) => ({id: v.id, impact: v.impact, help: v.help,
                                              nodes: v.nodes.map((n) => n.target.join(' '))}));
      });
      if (cmd.screenshot) await page.screenshot({path: cmd.screenshot, fullPage: true});
      return {violations};
    }
    default:
      throw new Error(`unknown op ${cmd.op}`);
  }
}

write({ready: browser.version()});
const lines = createInterface({input: process.stdin});
for await (const line of lines) {
  if (!line.trim()) continue;
  const cmd = JSON.parse(line);
  try {
    write({id: cmd.id, ...(await handle(cmd))});
  } catch (e) {
    write({id: cmd.id, failed: String(e?.stack ?? e)});
  }
}
await browser.close();
