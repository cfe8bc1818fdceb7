// End-to-end checks of the front-end in headless Chromium against a running file service.
// Environment: TARNWELL_URL (the file service), TARNWELL_FOLDER (its folder on disk),
// TARNWELL_PASSWORD (the administrator's), TARNWELL_SHOTS (where screenshots go).
// Prints one line per check; exits 1 when one failed.
import { chromium } from 'playwright-core';
import { gzipSync } from 'node:zlib';
import fs from 'node:fs';
import http from 'node:http';
import os from 'node:os';
import path from 'node:path';

const base = process.env.TARNWELL_URL;
const folder = process.env.TARNWELL_FOLDER;
const password = process.env.TARNWELL_PASSWORD;
const shots = process.env.TARNWELL_SHOTS ?? os.tmpdir();
if (!base || !folder || !password) {
  console.error('TARNWELL_URL, TARNWELL_FOLDER and TARNWELL_PASSWORD are needed');
  process.exit(2);
}

// Screenshots of failed checks from an earlier run would mislead.
for (const f of fs.existsSync(shots) ? fs.readdirSync(shots) : []) if (f.startsWith('failed-')) fs.rmSync(path.join(shots, f));

let failed = 0;
async function check(name, fn) {
  const started = Date.now();
  try {
    await fn();
    console.log(`ok   ${name} (${Date.now() - started} ms)`);
  } catch (e) {
    failed++;
    console.log(`FAIL ${name}: ${e.stack ?? e}`);
    await page.screenshot({ path: path.join(shots, `failed-${name.replace(/\W+/g, '-')}.png`) }).catch(() => {});
  }
}
function expect(cond, what) {
  if (!cond) throw new Error(what);
}
const disk = (p) => path.join(folder, p);
// Waits until cond() holds, for at most ms.
async function until(cond, what, ms = 10000) {
  const end = Date.now() + ms;
  while (Date.now() < end) {
    if (await cond()) return;
    await new Promise((r) => setTimeout(r, 50));
  }
  throw new Error(`timed out waiting for ${what}`);
}
// The bytes of a download that clicking target starts.
async function downloaded(p, target, name) {
  const [download] = await Promise.all([p.waitForEvent('download'), target.click()]);
  const file = path.join(os.tmpdir(), `${name}-${process.pid}`);
  await download.saveAs(file);
  const bytes = fs.readFileSync(file);
  fs.rmSync(file);
  return bytes;
}
const browser = await chromium.launch({
  executablePath: '/usr/bin/chromium',
  args: ['--headless', '--disable-gpu', '--no-first-run', '--disable-background-networking',
         '--disable-component-update', '--disable-sync'],
});
const desktop = { width: 1280, height: 800 };
const phone = { width: 390, height: 844 };
const context = await browser.newContext({ viewport: desktop, acceptDownloads: true });
const page = await context.newPage();
page.setDefaultTimeout(8000);
page.on('pageerror', (e) => { failed++; console.log(`FAIL page error: ${e.message}`); });
const shot = async (name, p = page) => p.screenshot({ path: path.join(shots, `${name}.png`) });
const entry = (name) => page.locator(`.entry[data-name="${name}"]`);
const sizes = { script: 0, style: 0 };
// Counted over the first load only (later the browser's own viewers load scripts of their own).
const countSize = async (res) => {
  const type = res.headers()['content-type'] ?? '';
  const kind = type.includes('javascript') ? 'script' : type.includes('css') ? 'style' : null;
  if (kind) sizes[kind] += gzipSync(await res.body()).length;
};
page.on('response', countSize);

await check('login page in Chinese for a new visitor, then log in', async () => {
  await page.goto(base + '/');
  await page.getByRole('button', { name: '登录' }).waitFor();
  await shot('login-desktop');
  await page.getByLabel('用户名').fill('admin');
  await page.getByLabel('密码').fill('wrong');
  await page.getByRole('button', { name: '登录' }).click();
  await page.getByRole('alert').filter({ hasText: '不正确' }).waitFor();
  await page.getByLabel('密码').fill(password);
  const started = Date.now();
  await page.getByRole('button', { name: '登录' }).click();
  await entry('docs').waitFor();
  console.log(`     first listing drawn ${Date.now() - started} ms after the login click`);
});

await check('first load stays under 100 KB of compressed script and style', async () => {
  page.off('response', countSize);
  const total = sizes.script + sizes.style;
  console.log(`     script ${sizes.script} B, style ${sizes.style} B compressed`);
  expect(total > 0 && total < 100 * 1024, `first load is ${total} bytes`);
});

await check('switch to English', async () => {
  await page.getByLabel('语言').selectOption('en');
  await page.getByRole('button', { name: 'Upload', exact: true }).waitFor();
});

await check('breadcrumbs and opening folders', async () => {
  await entry('docs').dblclick();
  await entry('readme.txt').waitFor();
  await page.getByRole('navigation', { name: 'Folder' }).getByRole('link', { name: 'docs' }).waitFor();
  await page.getByRole('link', { name: 'Home' }).click();
  await entry('docs').waitFor();
  await page.getByRole('button', { name: 'List' }).click();
  await page.locator('.entries.list').waitFor();
  await shot('browse-list-desktop');
});

await check('upload by drag and drop with progress', async () => {
  const dt = await page.evaluateHandle(() => {
    const data = new DataTransfer();
    data.items.add(new File(['dropped one'], 'dropped-1.txt'));
    data.items.add(new File([new Uint8Array(3 << 20)], 'dropped-big.bin'));
    return data;
  });
  await page.locator('.browse').dispatchEvent('dragover', { dataTransfer: dt });
  await page.locator('.drop').waitFor();
  await page.locator('.browse').dispatchEvent('drop', { dataTransfer: dt });
  await page.locator('.uploads').waitFor();
  await page.getByText('Uploads finished').first().waitFor();
  await entry('dropped-big.bin').waitFor();
  expect(fs.readFileSync(disk('dropped-1.txt'), 'utf8') === 'dropped one', 'dropped file content');
  expect(fs.statSync(disk('dropped-big.bin')).size === 3 << 20, 'big file size');
});

await check('upload a whole folder with the picker', async () => {
  const local = fs.mkdtempSync(path.join(os.tmpdir(), 'pick-'));
  fs.mkdirSync(path.join(local, 'album/inner'), { recursive: true });
  fs.writeFileSync(path.join(local, 'album/a.txt'), 'A');
  fs.writeFileSync(path.join(local, 'album/inner/b.txt'), 'B');
  await page.locator('input[data-picker=folder]').setInputFiles(path.join(local, 'album'));
  await entry('album').waitFor();
  await until(() => fs.existsSync(disk('album/inner/b.txt')), 'album/inner/b.txt');
  expect(fs.readFileSync(disk('album/inner/b.txt'), 'utf8') === 'B', 'folder upload content');
});

await check('a taken name asks: keep both', async () => {
  await page.locator('input[data-picker=files]').setInputFiles({ name: 'dropped-1.txt', mimeType: 'text/plain', buffer: Buffer.from('second') });
  await page.getByRole('dialog').getByText('already exists').waitFor();
  await shot('upload-conflict-desktop');
  await page.getByRole('button', { name: 'Keep both' }).click();
  await entry('dropped-1 (1).txt').waitFor();
  expect(fs.readFileSync(disk('dropped-1.txt'), 'utf8') === 'dropped one', 'original kept');
  expect(fs.readFileSync(disk('dropped-1 (1).txt'), 'utf8') === 'second', 'second copy');
});

await check('a taken name asks: replace', async () => {
  await page.locator('input[data-picker=files]').setInputFiles({ name: 'dropped-1.txt', mimeType: 'text/plain', buffer: Buffer.from('replaced') });
  await page.getByRole('button', { name: 'Replace' }).click();
  await until(() => fs.readFileSync(disk('dropped-1.txt'), 'utf8') === 'replaced', 'replaced content');
  await page.getByRole('button', { name: 'Close' }).first().click();
});

await check('cancel an upload', async () => {
  // The request is held back, so the cancel always meets an upload under way.
  let held = null;
  await page.route('**/api/resources/held-back.bin*', (route) => { held = route; });
  await page.locator('input[data-picker=files]').setInputFiles({ name: 'held-back.bin', mimeType: 'application/octet-stream', buffer: Buffer.alloc(1 << 20) });
  await until(async () => held !== null, 'the upload request');
  await page.getByRole('button', { name: 'Cancel held-back.bin' }).click();
  await page.locator('.job.cancelled').getByText('Cancelled').waitFor();
  // Ended here, before the route goes: a held request left behind would be sent on.
  await held.abort().catch(() => {});
  await page.unroute('**/api/resources/held-back.bin*');
  expect(!fs.existsSync(disk('held-back.bin')), 'nothing written');
  await page.getByRole('button', { name: 'Close' }).first().click();
});

await check('new folder and new file', async () => {
  await page.getByRole('button', { name: 'New folder' }).click();
  await page.getByLabel('Folder name').fill('made here');
  await page.getByRole('button', { name: 'Create' }).click();
  await entry('made here').waitFor();
  await page.getByRole('button', { name: 'New file' }).click();
  await page.getByLabel('File name').fill('notes.md');
  await page.getByRole('button', { name: 'Create' }).click();
  await entry('notes.md').waitFor();
  expect(fs.statSync(disk('made here')).isDirectory() && fs.existsSync(disk('notes.md')), 'created on disk');
});

await check('rename with F2', async () => {
  await entry('notes.md').click();
  await page.keyboard.press('F2');
  await page.getByLabel('New name').fill('renamed.md');
  await page.keyboard.press('Enter');
  await entry('renamed.md').waitFor();
  expect(fs.existsSync(disk('renamed.md')) && !fs.existsSync(disk('notes.md')), 'renamed on disk');
});

await check('move with the folder picker', async () => {
  await entry('renamed.md').click();
  await page.getByRole('button', { name: 'Move' }).click();
  await page.getByRole('dialog').getByRole('button', { name: 'made here' }).click();
  await page.getByRole('dialog').getByText('/made here').waitFor();
  await page.getByRole('button', { name: 'Choose this folder' }).click();
  await until(() => fs.existsSync(disk('made here/renamed.md')), 'moved file');
  await entry('renamed.md').waitFor({ state: 'detached' });
});

await check('copy and paste with the keyboard', async () => {
  await entry('dropped-1.txt').click();
  await page.keyboard.press('Control+c');
  await entry('made here').dblclick();
  await entry('renamed.md').waitFor();
  await page.locator('.pane').focus();
  await page.keyboard.press('Control+v');
  await entry('dropped-1.txt').waitFor();
  expect(fs.readFileSync(disk('made here/dropped-1.txt'), 'utf8') === 'replaced', 'copied content');
  expect(fs.existsSync(disk('dropped-1.txt')), 'source kept');
  await page.getByRole('link', { name: 'Home' }).click();
});

await check('delete with confirmation', async () => {
  await entry('dropped-1 (1).txt').click();
  await page.keyboard.press('Delete');
  await page.getByRole('dialog').getByText('cannot be undone').waitFor();
  await page.getByRole('dialog').getByRole('button', { name: 'Delete' }).click();
  await entry('dropped-1 (1).txt').waitFor({ state: 'detached' });
  expect(!fs.existsSync(disk('dropped-1 (1).txt')), 'deleted on disk');
});

await check('text preview, edit and save', async () => {
  await entry('docs').dblclick();
  await entry('readme.txt').dblclick();
  const editor = page.getByRole('dialog').getByRole('textbox');
  await editor.waitFor();
  expect((await editor.inputValue()) === 'hello from the folder\n', 'content shown');
  await editor.fill('edited in the browser\n');
  await page.getByRole('button', { name: 'Save' }).click();
  await until(() => fs.readFileSync(disk('docs/readme.txt'), 'utf8') === 'edited in the browser\n', 'saved text');
  await page.getByRole('dialog').getByRole('status').filter({ hasText: 'Saved' }).waitFor();
  await shot('preview-text-desktop');
  await page.keyboard.press('Escape');
  await page.getByRole('link', { name: 'Home' }).click();
});

await check('sorting is stored for the user and drawn in the order the server gives', async () => {
  const auth = { 'X-Auth': await page.evaluate(() => localStorage.getItem('tarnwell.token')) };
  const names = async () => page.locator('.entry').evaluateAll((els) => els.map((e) => e.dataset.name));
  for (const [by, toggle] of [['size', false], ['size', true], ['name', false]]) {
    if (toggle) await page.getByRole('button', { name: /^(ascending|descending)$/ }).click();
    else await page.getByLabel('Sort by').selectOption(by);
    // Compared by sort key: the server's sort is not stable, so items with equal keys (folders of
    // one size) may come in another order in each answer.
    const key = (i) => `${i.isDir}:${by === 'size' ? i.size : i.name.toLowerCase()}`;
    await until(async () => {
      const listing = await (await page.request.get(base + '/api/resources/', { headers: auth })).json();
      const byName = new Map(listing.items.map((i) => [i.name, i]));
      const shown = (await names()).map((n) => byName.get(n));
      return listing.sorting.by === by && !shown.includes(undefined) &&
        JSON.stringify(shown.map(key)) === JSON.stringify(listing.items.map(key));
    }, `the ${by} order`);
  }
});

await check('grid view and back', async () => {
  await page.getByRole('button', { name: 'Grid' }).click();
  await page.locator('.entries.grid').waitFor();
  await shot('browse-grid-desktop');
  await page.getByRole('button', { name: 'List' }).click();
  await page.locator('.entries.list').waitFor();
});

await check('10,000 entries: only the visible ones drawn, scroll position kept', async () => {
  await entry('many').dblclick();
  await page.locator('.status', { hasText: '10001 items' }).waitFor();
  const drawn = await page.locator('.entry').count();
  expect(drawn < 200, `${drawn} entries drawn`);
  const pane = page.locator('.pane');
  await pane.evaluate((el) => { el.scrollTop = el.scrollHeight; });
  await until(async () => (await page.locator('.entry').last().getAttribute('aria-posinset')) === '10001', 'the last entry');
  const firstDrawn = async () => Number(await page.locator('.entry').first().getAttribute('aria-posinset'));
  const atEnd = await firstDrawn();
  await pane.evaluate((el) => { el.scrollTop = 200000; });
  const before = await pane.evaluate((el) => el.scrollTop);
  // The rows drawn follow the scroll: the page has seen it.
  await until(async () => (await firstDrawn()) < atEnd, 'the rows at the new position');
  await page.getByRole('link', { name: 'Home' }).click();
  await entry('many').waitFor();
  await page.goBack();
  await page.locator('.status', { hasText: '10001 items' }).waitFor();
  await until(async () => Math.abs((await pane.evaluate((el) => el.scrollTop)) - before) < 2, 'the kept scroll position');
  await page.getByRole('link', { name: 'Home' }).click();
});

await check('search', async () => {
  await page.locator('.pane').focus();
  await page.keyboard.press('/');
  await page.getByRole('searchbox').fill('readme');
  await page.keyboard.press('Enter');
  await page.getByRole('link', { name: 'docs/readme.txt' }).waitFor();
  await page.getByRole('searchbox').press('Escape');
});

await check('search results drawn as they arrive', async () => {
  // The server's answer goes through a relay here that sends the first result and half of the
  // second, then holds the rest back until the page has drawn what it has.
  let release;
  const held = new Promise((r) => { release = r; });
  const relay = http.createServer(async (req, res) => {
    const answer = await (await fetch(base + req.url, { headers: { 'X-Auth': req.headers['x-auth'] } })).text();
    const second = answer.indexOf('},{') + 2;
    res.writeHead(200, { 'Content-Type': 'application/json' });
    res.write(answer.slice(0, second + 8));
    await held;
    res.end(answer.slice(second + 8));
  });
  await new Promise((r) => relay.listen(0, '127.0.0.1', r));
  await page.route('**/api/search/**', (route) => route.continue({ url: `http://127.0.0.1:${relay.address().port}${new URL(route.request().url()).pathname}${new URL(route.request().url()).search}` }));
  try {
    await entry('many').dblclick();
    await page.locator('.status', { hasText: '10001 items' }).waitFor();
    await page.locator('.pane').focus();
    await page.keyboard.press('/');
    await page.getByRole('searchbox').fill('entry-1');
    await page.keyboard.press('Enter');
    const search = page.getByRole('search');
    await search.getByText('1 results', { exact: true }).waitFor();
    await search.getByText('Searching…').waitFor();
    await shot('search-arriving-desktop');
    release();
    await search.getByText('1111 results', { exact: true }).waitFor();
    await search.getByText('Searching…').waitFor({ state: 'hidden' });
    await page.getByRole('searchbox').press('Escape');
    await page.getByRole('link', { name: 'Home' }).click();
  } finally {
    release();
    await page.unroute('**/api/search/**');
    relay.close();
  }
});

await check('download a folder as zip', async () => {
  await entry('album').click();
  await page.getByRole('button', { name: 'Download' }).click();
  const bytes = await downloaded(page, page.getByRole('dialog').getByRole('link', { name: 'Download' }), 'album.zip');
  expect(bytes.subarray(0, 2).toString() === 'PK', 'a zip file');
  expect(bytes.includes(Buffer.from('album/inner/b.txt')), 'the entry album/inner/b.txt');
});

await check('share link with password, opened by a visitor', async () => {
  await entry('docs').click();
  await page.getByRole('button', { name: 'Share' }).click();
  await page.getByRole('button', { name: 'Create link' }).click();
  const link = await page.getByRole('dialog').locator('.links code').first().textContent();
  const pass = await page.getByRole('dialog').locator('.links code').nth(1).textContent();
  await page.keyboard.press('Escape');
  const visitor = await browser.newContext({ viewport: phone, acceptDownloads: true });
  try {
    const vp = await visitor.newPage();
    vp.setDefaultTimeout(8000);
    await vp.goto(link);
    // A visitor without a locale reads Chinese, as on the login page, and may switch.
    await vp.getByLabel('密码').waitFor();
    await shot('share-password-phone', vp);
    await vp.getByLabel('语言').selectOption('en');
    await vp.getByLabel('Password').fill('nope');
    await vp.getByRole('button', { name: 'Open' }).click();
    await vp.getByRole('alert').filter({ hasText: 'not right' }).waitFor();
    await vp.getByLabel('Password').fill(pass);
    await vp.getByRole('button', { name: 'Open' }).click();
    await vp.getByRole('heading', { name: 'docs' }).waitFor();
    await shot('share-public-phone', vp);
    const bytes = await downloaded(vp, vp.getByRole('link', { name: 'Download' }), 'shared.zip');
    expect(bytes.subarray(0, 2).toString() === 'PK' && bytes.includes(Buffer.from('docs/readme.txt')), 'the shared folder as a zip');
    // The download asks for the password as the description does.
    const hash = link.split('/').pop();
    const refused = await vp.request.get(`${base}/api/public/dl/${hash}?pass=nope`);
    expect(refused.status() === 403, `a wrong password downloads: ${refused.status()}`);
  } finally {
    await visitor.close();
  }
});

await check('image, video and PDF previews from the raw route', async () => {
  await page.getByRole('link', { name: 'Home' }).click();
  await entry('media').dblclick();
  await entry('photo.png').dblclick();
  const dialog = page.getByRole('dialog');
  const shown = (name) => dialog.locator(`img.media[alt="${name}"]`);
  await until(async () => (await shown('photo.png').evaluate((img) => img.naturalWidth).catch(() => 0)) === 640, 'the picture drawn');
  await shot('preview-image-desktop');
  // Next and previous step through the pictures only.
  await dialog.getByRole('button', { name: 'Next' }).click();
  await until(async () => (await shown('second.jpg').evaluate((img) => img.naturalWidth).catch(() => 0)) === 320, 'the next picture');
  await dialog.getByRole('button', { name: 'Next' }).click();
  await shown('photo.png').waitFor();
  await page.keyboard.press('Escape');
  await entry('clip.webm').dblclick();
  const video = dialog.locator('video.media');
  await until(async () => (await video.evaluate((v) => v.readyState >= 2 && v.videoWidth).catch(() => 0)) === 320, 'the video playing');
  expect(!(await dialog.getByRole('button', { name: 'Next' }).isVisible()), 'no next for a video');
  await shot('preview-video-desktop');
  await page.keyboard.press('Escape');
  const pdf = page.waitForResponse((res) => res.url().includes('/api/raw/') && res.url().includes('doc.pdf'));
  await entry('doc.pdf').dblclick();
  const res = await pdf;
  const headers = res.headers();
  expect(res.status() === 200 && headers['content-type'] === 'application/pdf' && headers['content-disposition'] === 'inline',
         `the PDF answered ${res.status()} ${headers['content-type']} ${headers['content-disposition']}`);
  await dialog.locator('iframe.pdf').waitFor();
  await shot('preview-pdf-desktop');
  await page.keyboard.press('Escape');
});

await check('grid thumbnails of pictures and videos', async () => {
  await page.getByRole('button', { name: 'Grid' }).click();
  const thumb = (name) => entry(name).locator('.thumb img');
  const size = (name) => thumb(name).evaluate((img) => img.complete ? `${img.naturalWidth}x${img.naturalHeight}` : '').catch(() => '');
  await until(async () => (await size('photo.png')) === '256x192', 'the picture\'s thumbnail');
  await until(async () => (await size('clip.webm')) === '256x192', 'the video\'s thumbnail');
  expect((await entry('doc.pdf').locator('.thumb svg').count()) === 1, 'an icon for the PDF');
  await shot('browse-grid-media-desktop');
  await page.getByRole('button', { name: 'List' }).click();
  await page.locator('.entries.list').waitFor();
  await page.getByRole('link', { name: 'Home' }).click();
});

await check('admin: create and change a user', async () => {
  await page.getByRole('link', { name: 'Administration' }).click();
  await page.getByRole('button', { name: 'New user' }).click();
  await page.getByLabel('User name').fill('alice');
  await page.getByLabel('Password', { exact: true }).fill('alice-password');
  expect((await page.getByLabel('Language').last().inputValue()) === 'zh-cn', 'a new user reads Chinese');
  await page.getByRole('button', { name: 'Save' }).click();
  await page.getByRole('cell', { name: 'alice', exact: true }).waitFor();
  await page.getByRole('button', { name: 'Edit alice' }).click();
  await page.getByLabel('Home folder').fill('./alice-home');
  await page.getByRole('checkbox', { name: 'Delete', exact: true }).uncheck();
  await page.getByRole('button', { name: 'Save' }).click();
  await page.getByRole('cell', { name: './alice-home' }).waitFor();
  await shot('admin-users-desktop');
});

await check('admin: settings saved', async () => {
  await page.getByRole('tab', { name: 'Settings' }).click();
  await page.getByLabel('Rules').fill('deny /secret');
  await page.getByRole('button', { name: 'Save' }).click();
  await page.getByRole('status').filter({ hasText: 'Saved' }).waitFor();
  const res = await page.request.get(base + '/api/settings', { headers: { 'X-Auth': await page.evaluate(() => localStorage.getItem('tarnwell.token')) } });
  const settings = await res.json();
  expect(settings.rules[0].path === '/secret' && settings.rules[0].allow === false, JSON.stringify(settings.rules));
});

await check('admin: switch WebDAV on and see the address', async () => {
  await page.getByRole('tab', { name: 'WebDAV' }).click();
  await page.getByText('WebDAV at /sync is off').waitFor();
  await page.getByLabel('User name').fill('davuser');
  await page.getByLabel('Password', { exact: true }).fill('davpass');
  await page.getByRole('button', { name: 'Save' }).click();
  await page.getByRole('switch').check();
  await page.getByText('WebDAV at /sync is on').waitFor();
  const address = await page.locator('.address').textContent();
  expect(address === `${base}/sync/`, `address ${address}`);
  const res = await fetch(address, { method: 'PROPFIND', headers: { Depth: '0', Authorization: 'Basic ' + Buffer.from('davuser:davpass').toString('base64') } });
  expect(res.status === 207, `PROPFIND answered ${res.status}`);
  await shot('admin-webdav-desktop');
});

await check('phone layout screenshots', async () => {
  await page.setViewportSize(phone);
  await page.locator('.top nav a').first().click();
  await entry('docs').waitFor();
  await shot('browse-list-phone');
  await page.getByRole('button', { name: 'Grid' }).click();
  await shot('browse-grid-phone');
  await page.getByRole('button', { name: 'List' }).click();
  await page.getByRole('link', { name: 'Administration' }).click();
  await page.getByRole('cell', { name: 'alice', exact: true }).waitFor();
  await shot('admin-users-phone');
  const dark = await browser.newContext({ viewport: phone, colorScheme: 'dark', hasTouch: true, isMobile: true });
  const dp = await dark.newPage();
  dp.setDefaultTimeout(8000);
  await dp.goto(base + '/');
  await dp.getByRole('button', { name: '登录' }).waitFor();
  await shot('login-dark-phone', dp);
  await dp.getByLabel('用户名').fill('admin');
  await dp.getByLabel('密码').fill(password);
  await dp.getByRole('button', { name: '登录' }).click();
  await dp.locator('.entry[data-name="docs"]').waitFor();
  await shot('browse-dark-phone', dp);
  // Touch: a tap opens, a long press selects.
  await dp.locator('.entry[data-name="docs"]').tap();
  await dp.locator('.entry[data-name="readme.txt"]').waitFor();
  await dp.goBack();
  await dp.locator('.entry[data-name="docs"]').dispatchEvent('contextmenu');
  await dp.getByRole('toolbar', { name: '1 selected' }).waitFor();  // the admin reads English by now
  await dark.close();
});

await browser.close();
console.log(failed ? `${failed} check(s) failed` : 'all checks passed');
process.exit(failed ? 1 : 0);
