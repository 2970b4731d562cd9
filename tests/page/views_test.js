// The page's views in headless Chromium against two real devices: device A's page
// (peer list, chat, transfers, pending files, settings, help) with device B as
// its peer. Screenshots of each view land in ZELK_SCREENSHOTS.
//
// Runs inside namespace A of a pair (in_namespace.sh, which names B in
// ZELK_NETNS_B) with Chromium, the page's resource tree (ZELK_PAGE_ROOT) and the
// headless device (ZELK_HEADLESS).
'use strict';

const views = require('./views_devices');
const { test, before, after } = require('node:test');
const assert = require('node:assert/strict');
const fs = require('fs');
const os = require('os');
const path = require('path');
const puppeteer = require('puppeteer-core');
const { serve } = require('./static_server');

const screenshots = process.env.ZELK_SCREENSHOTS || os.tmpdir();
const work = fs.mkdtempSync(path.join(os.tmpdir(), 'zelk-views-'));
const opener = views.fake_opener(path.join(work, 'opener'));
let server, origin, browser, a, b;

// Markup and expressions a hostile peer could put into any text it supplies.
const hostile = '<img src=x onerror="window.zelk_pwned=1">{{constructor.constructor(\'window.zelk_pwned=2\')()}}';

before(async () => {
  server = await serve(process.env.ZELK_PAGE_ROOT, 0);
  origin = 'http://127.0.0.1:' + server.address().port;
  b = new views.Device('B', path.join(work, 'b'), process.env.ZELK_NETNS_B);
  a = new views.Device('A', path.join(work, 'a'), null, {
    ZELK_ALLOWED_ORIGINS: origin,
    PATH: opener.path + ':' + process.env.PATH
  });
  await Promise.all([a.start(), b.start()]);
  await views.eventually(async () => {
    const reply = await a.api('/get_recently_changed_devices', {});
    return (reply.devices || []).some((device) => device.id === b.id && device.ip);
  }, 'A to know B');
  browser = await puppeteer.launch({
    executablePath: process.env.ZELK_CHROMIUM || '/usr/bin/chromium',
    userDataDir: path.join(work, 'chromium'),
    args: ['--headless', '--no-sandbox', '--disable-gpu', '--disable-background-networking',
      '--disable-component-update', '--disable-sync', '--no-first-run'],
    headless: true
  });
});

after(async () => {
  if (browser) await browser.close();
  if (a) a.kill();
  if (b) b.kill();
  if (server) server.close();
  fs.rmSync(work, { recursive: true, force: true });
});

// The history scrolls to its end a moment after it changes; the picture should
// show the newest chat at once.
async function shot(page, name) {
  await page.evaluate(() => {
    const history = document.querySelector('chat .chatspace2');
    if (history) history.scrollTop = history.scrollHeight;
  });
  return page.screenshot({ path: path.join(screenshots, 'views-' + name + '.png') });
}

// Clicks the first element matching selector whose text holds text.
async function click_text(page, selector, text) {
  await page.waitForFunction((s, t) => [...document.querySelectorAll(s)].some((e) => e.textContent.includes(t)),
    { timeout: views.patience_ms }, selector, text);
  await page.evaluate((s, t) => {
    [...document.querySelectorAll(s)].find((e) => e.textContent.includes(t)).click();
  }, selector, text);
}

// Opens the peer with this alias from the list and waits for its history.
async function open_peer(page, alias) {
  await click_text(page, 'home tr.devicesection', alias);
  await page.waitForFunction((t) => {
    const header = document.querySelector('peerview .peer_alias');
    return header && header.textContent === t && !document.querySelector('chat .chat_empty div[ng-if="loading"]');
  }, { timeout: views.patience_ms }, alias);
}

async function pick_choice(page, text) {
  await click_text(page, 'action-sheet .action_sheet_choice', text);
}

async function nothing_ran(page) {
  assert.equal(await page.evaluate(() => window.zelk_pwned), undefined, 'hostile text ran');
}

test('A lists B with its alias and picture', async () => {
  const page = await views.open_page(browser, origin);
  views.relay_events(a, page);
  await page.waitForSelector('home tr.devicesection');
  const row = await page.$eval('home tr.devicesection', (tr) => ({
    alias: tr.querySelector('.peer_alias').textContent,
    picture: tr.querySelector('.peer_kind') && tr.querySelector('.peer_kind').getAttribute('src'),
    avatar: tr.querySelector('.letter_avatar').textContent
  }));
  const info = await b.api('/who_am_i');
  assert.equal(row.alias, info.alias);
  assert.equal(row.avatar, info.alias.trim().substr(0, 2).toUpperCase());
  assert.equal(row.picture, 'images/devices/linux.png');
  await shot(page, 'home');
  await page.close();
});

function chat_id() {
  return require('crypto').randomBytes(32).toString('hex');
}

function text_chat(sender, receiver, data) {
  return { id: chat_id(), sender, receiver, type: 'text', data };
}

// Texts of the chat blocks shown, in order.
function chat_texts(page) {
  return page.$$eval('chat .chat_block', (blocks) => blocks.map((block) => block.textContent));
}

test('chats: Enter sends to B and the mark follows; B\'s chats show in the open chat and count as unread elsewhere', async () => {
  const other = { id: 'c'.repeat(64), alias: 'Attic', sys_info: 'Windows 10' };
  assert.equal((await a.api('/create_device', other)).status, 'success');
  const b_alias = (await b.api('/who_am_i')).alias;
  const page = await views.open_page(browser, origin);
  views.relay_events(a, page);
  await open_peer(page, b_alias);

  await page.focus('chat textarea.message_box');
  await page.keyboard.press('Enter');
  await page.type('chat textarea.message_box', 'hello from A');
  await page.keyboard.press('Enter');
  await views.eventually(() => b.events('new_chat').some((event) => event.info.data === 'hello from A'), 'the chat on B');
  assert.equal(b.events('new_chat').filter((event) => event.info.sender === a.id).length, 1,
    'Enter in the empty box sent nothing');
  assert.equal(await page.$eval('chat textarea.message_box', (box) => box.value), '');
  await page.waitForFunction(() => [...document.querySelectorAll('chat .chat_block')].some((block) =>
    block.textContent.includes('hello from A') && block.querySelector('.chat_sent')), { timeout: views.patience_ms });

  await b.api('/create_chat', text_chat(b.id, a.id, 'hello from B'));
  await page.waitForFunction(() => [...document.querySelectorAll('chat .chat_block')].some((block) =>
    block.textContent.includes('hello from B')), { timeout: views.patience_ms });
  const texts = await chat_texts(page);
  assert.ok(texts.findIndex((t) => t.includes('hello from A')) < texts.findIndex((t) => t.includes('hello from B')),
    'oldest first');
  await shot(page, 'chat');

  await open_peer(page, 'Attic');
  await b.api('/create_chat', text_chat(b.id, a.id, 'while Attic is open'));
  await page.waitForFunction((alias) => [...document.querySelectorAll('home tr.devicesection')].some((row) =>
    row.querySelector('.peer_alias').textContent === alias && row.querySelector('.peer_unread') &&
    row.querySelector('.peer_unread').textContent === '(1)'), { timeout: views.patience_ms }, b_alias);
  assert.ok(!(await chat_texts(page)).some((t) => t.includes('while Attic is open')), 'not in another peer\'s chat');
  await shot(page, 'unread');

  await open_peer(page, b_alias);
  assert.equal(await page.$$eval('home .peer_unread', (counts) => counts.length), 0);
  await views.eventually(async () => {
    const reply = await a.api('/get_recently_changed_devices', {});
    return reply.devices.find((device) => device.id === b.id).unread === '0';
  }, 'the unread count cleared in the store');
  await page.close();
});

test('hostile peer text shows literally in every view and runs nothing', async () => {
  const evil = { id: 'e'.repeat(64), alias: hostile, sys_info: hostile + ' linux' };
  assert.equal((await a.api('/create_device', evil)).status, 'success');
  const text = hostile + ' see http://example.invalid/page and javascript:window.zelk_pwned=3';
  await a.api('/create_chat', text_chat(evil.id, a.id, text));
  const page = await views.open_page(browser, origin);
  views.relay_events(a, page);
  await page.waitForFunction(() => document.querySelectorAll('home tr.devicesection').length >= 2);
  assert.ok((await page.$$eval('home .peer_alias', (names) => names.map((n) => n.textContent))).includes(hostile));
  await open_peer(page, hostile);
  assert.equal(await page.$eval('peerview h2.peer_sys_info', (h) => h.textContent), evil.sys_info);
  assert.equal(await page.$eval('chat .chat_text', (c) => c.textContent), text);
  assert.deepEqual(await page.$$eval('chat .chat_text a', (links) => links.map((l) => l.getAttribute('href'))),
    ['http://example.invalid/page'], 'only the web address is a link');
  await shot(page, 'hostile');
  await open_peer(page, (await b.api('/who_am_i')).alias);
  // B offers a file with a hostile name and one that is gone before A asks for it.
  const file_name = hostile + '.txt';
  const offered = path.join(b.home, 'offered', file_name);
  views.make_file(offered, 10, 3);
  const gone = path.join(b.home, 'offered', 'gone.bin');
  views.make_file(gone, 10, 4);
  const offer = views.upload_request(b.id, a.id, [offered, gone]);
  fs.unlinkSync(gone);
  await b.api('/create_upload', offer);
  await page.waitForFunction((name) => [...document.querySelectorAll('chat .file_name')].some((c) =>
    c.textContent === name), { timeout: views.patience_ms }, file_name);
  await page.waitForFunction(() => [...document.querySelectorAll('chat single-file')].some((file) =>
    file.querySelector('.file_name').textContent === 'gone.bin' &&
    file.querySelector('.error_message').textContent === 'The file is no longer on the other device.'),
  { timeout: views.patience_ms }).catch((error) => {
    console.log('download errors on A: ' + JSON.stringify(a.events('download_error')));
    throw error;
  });
  assert.equal(await page.$$eval('img[src="x"]', (images) => images.length), 0);
  await nothing_ran(page);
  await shot(page, 'download-error');
  await page.close();
});

// Whether the chat shows every file of these names complete: green, no counters.
// (Runs in the page.)
function files_complete(names) {
  return names.every((name) => [...document.querySelectorAll('chat single-file')].some((file) =>
    file.querySelector('.file_name').textContent === name && !file.querySelector('.file_counters') &&
    file.querySelector('.file_progress').style.background === 'green'));
}

async function wait_whole(device, files) {
  await views.eventually(() => files.every((file) => views.find_files(device.home, path.basename(file)).some((found) =>
    fs.statSync(found).size === fs.statSync(file).size && views.sha256_of_file(found) === views.sha256_of_file(file))),
  'whole files on ' + device.name);
}

test('files chosen for B arrive whole; the chat shows them complete with Open and Show in folder', async () => {
  const files = [path.join(work, 'send', 'report.bin'), path.join(work, 'send', 'notes.bin')];
  views.make_file(files[0], 3 << 20, 1);
  views.make_file(files[1], 1000, 2);
  const page = await views.open_page(browser, origin);
  views.relay_events(a, page);
  const picked = [];
  await page.exposeFunction('zelk_test_pick', async (parameters) => {
    picked.push(parameters);
    await a.api('/create_upload', views.upload_request(a.id, parameters.to, files));
  });
  await open_peer(page, (await b.api('/who_am_i')).alias);
  await page.click('chat .attach_button');
  await pick_choice(page, 'Send Files');
  await wait_whole(b, files);
  assert.deepEqual(picked, [{ to: b.id, type: 'files' }]);
  await page.waitForFunction(files_complete, { timeout: views.patience_ms }, files.map((f) => path.basename(f)));
  await shot(page, 'files-sent');

  await click_text(page, 'chat .single_file', 'report.bin');
  const choices = await page.$$eval('action-sheet .action_sheet_choice', (rows) => rows.map((r) => r.textContent));
  assert.deepEqual(choices, ['Resend', 'Open', 'Show In Folder ...', 'Cancel']);
  await pick_choice(page, 'Open');
  await views.eventually(() => opener.calls().some((call) => call[0] === files[0]), 'Open to reach the opener');
  await click_text(page, 'chat .single_file', 'report.bin');
  await pick_choice(page, 'Show In Folder');
  await views.eventually(() => opener.calls().some((call) => call[0] === path.dirname(files[0])),
    'Show in folder to reach the opener');
  await page.close();
});

test('a download stopped from the chat shows as stopped, and Download brings it in whole', async () => {
  // A slow cable from B, so that the transfer is still under way when Stop comes.
  const netns_b = ['netns', 'exec', process.env.ZELK_NETNS_B];
  const slow = require('child_process').spawnSync('ip', [...netns_b, 'tc', 'qdisc', 'add', 'dev', 'veth0', 'root',
    'tbf', 'rate', '40mbit', 'burst', '64kb', 'latency', '400ms']);
  assert.equal(slow.status, 0, String(slow.stderr));
  try {
    const big = path.join(b.home, 'offered', 'big.bin');
    views.make_file(big, 40 << 20, 5);
    const page = await views.open_page(browser, origin);
    views.relay_events(a, page);
    await open_peer(page, (await b.api('/who_am_i')).alias);
    await b.api('/create_upload', views.upload_request(b.id, a.id, [big]));
    await page.waitForSelector('chat single-file .file_counters', { timeout: views.patience_ms });
    await click_text(page, 'chat .single_file', 'big.bin');
    const choices = await page.$$eval('action-sheet .action_sheet_choice', (rows) => rows.map((r) => r.textContent));
    assert.deepEqual(choices, ['Download', 'Stop', 'Cancel']);
    await pick_choice(page, 'Stop');
    await page.waitForFunction(() => [...document.querySelectorAll('chat single-file')].some((file) =>
      file.querySelector('.file_name').textContent === 'big.bin' &&
      file.querySelector('.error_message').textContent === 'Stopped.'), { timeout: views.patience_ms });
    await shot(page, 'download-stopped');
    const received = views.find_files(a.home, 'big.bin');
    assert.ok(received.every((file) => fs.statSync(file).size < 40 << 20), 'stopped before the end');

    await click_text(page, 'chat .single_file', 'big.bin');
    await pick_choice(page, 'Download');
    await page.waitForFunction(files_complete, { timeout: views.patience_ms }, ['big.bin']);
    await wait_whole(a, [big]);
    await page.close();
  } finally {
    require('child_process').spawnSync('ip', [...netns_b, 'tc', 'qdisc', 'del', 'dev', 'veth0', 'root']);
  }
});

test('pending files: receivers chosen by clicks get the files whole; Cancel empties the list', async () => {
  const files = [path.join(work, 'pending', 'first.bin'), path.join(work, 'pending', hostile + '.bin')];
  views.make_file(files[0], 5000, 6);
  views.make_file(files[1], 7000, 7);
  await a.api('/pending_files_updated', { files });
  const page = await views.open_page(browser, origin);
  views.relay_events(a, page);
  await page.waitForSelector('#pending_files_layer .pending_file', { visible: true, timeout: views.patience_ms });
  assert.deepEqual(await page.$$eval('#pending_files_layer .pending_file_name', (n) => n.map((e) => e.textContent)),
    files.map((f) => path.basename(f)));
  await nothing_ran(page);

  await page.click('#pending_files_layer .pending_send');
  await page.waitForFunction(() => document.body.textContent.includes('Please select a receiver.'));
  const b_alias = (await b.api('/who_am_i')).alias;
  await click_text(page, '#pending_files_layer tr.devicesection', b_alias);
  await page.waitForFunction(() => document.querySelector('#pending_files_layer .pending_receivers_header')
    .textContent.includes('(1)'));
  await shot(page, 'pending-files');
  await page.click('#pending_files_layer .pending_send');
  await page.waitForSelector('#pending_files_layer', { hidden: true });
  await page.waitForFunction((alias) => document.querySelector('peerview .peer_alias') &&
    document.querySelector('peerview .peer_alias').textContent === alias, { timeout: views.patience_ms }, b_alias);
  await wait_whole(b, files);

  const later = path.join(work, 'pending', 'later.bin');
  views.make_file(later, 100, 8);
  await a.api('/pending_files_updated', { files: [later] });
  await a.api('/wake_up');
  await page.waitForSelector('#pending_files_layer', { visible: true, timeout: views.patience_ms });
  await page.click('#pending_files_layer .pending_cancel');
  await page.waitForSelector('#pending_files_layer', { hidden: true });
  assert.deepEqual((await a.api('/get_pending_files')).files, []);
  await page.close();
});

// Whether the slide with this heading lies in the right panel, shown at its centre. (Runs in the page.)
function slide_shown(heading) {
  const panel = document.getElementById('panel_right').getBoundingClientRect();
  const slide = [...document.querySelectorAll('help2 li.slide')].find((li) => li.querySelector('h1').textContent === heading);
  const box = slide.getBoundingClientRect();
  const hit = document.elementFromPoint((panel.left + panel.right) / 2, (panel.top + panel.bottom) / 2);
  return Math.abs(box.left - panel.left) <= 1 && Math.abs(box.top - panel.top) <= 1 &&
    Math.abs(box.right - panel.right) <= 1 && Math.abs(box.bottom - panel.bottom) <= 1 &&
    Number(getComputedStyle(slide).opacity) === 1 && !!hit && slide.contains(hit);
}

test('help shows its three slides', async () => {
  const page = await views.open_page(browser, origin);
  await page.waitForSelector('help2 li.slide');
  const headings = await page.$$eval('help2 li.slide', (slides) => slides.map((slide) => slide.querySelector('h1').textContent));
  assert.deepEqual(headings, ['Hi. I am called Zelk', 'Your New Super Powers', 'Requirements']);
  const pictures = await page.$$eval('help2 li.slide', (slides) => slides.map((slide) =>
    [...slide.querySelectorAll('div')].map((div) => getComputedStyle(div).backgroundImage).join(' ')));
  ['devices1.jpg', 'superpower.jpg', 'devices3.jpg'].forEach((picture, i) => assert.match(pictures[i], new RegExp(picture)));
  await shot(page, 'help');
  // Each slide, once current, fills the right panel and is what shows at its centre.
  for (const index of [1, 2, 0]) {
    await page.evaluate((i) => {
      const scope = angular.element(document.querySelector('help2 .help2')).scope();
      scope.$apply(() => { scope.slide_index = i; });
    }, index);
    await page.waitForFunction(slide_shown, { timeout: views.patience_ms }, headings[index]);
    await shot(page, 'help-slide-' + (index + 1));
  }
  await page.close();
});

test('settings: a one-character name is not sent, a longer one is and reaches B; Reset shows only with a chosen folder', async () => {
  let page = await views.open_page(browser, origin);
  views.relay_events(a, page);
  const alias = (await a.api('/get_device_info')).alias;
  await page.click('home .settings_button');
  await page.waitForSelector('settings .setting_alias b');
  assert.equal(await page.$eval('settings .setting_downloads b', (b) => b.textContent), 'Automatic');
  assert.equal(await page.$('settings .reset_folder'), null);

  const rename = async (name) => {
    await page.click('settings .change_alias');
    await page.waitForSelector('settings .alias_input');
    await page.$eval('settings .alias_input', (input) => { input.value = ''; });
    await page.type('settings .alias_input', name);
    await page.keyboard.press('Enter');
    await page.waitForSelector('settings .alias_input', { hidden: true });
  };
  await rename('Q');
  assert.equal((await a.api('/get_device_info')).alias, alias, 'one character is not sent');
  await rename('Den of A');
  assert.equal((await a.api('/get_device_info')).alias, 'Den of A');
  await shot(page, 'settings');
  await page.close();

  // A starts again with a downloads folder of its own choosing: its start-up
  // announcement carries the new name to B.
  await a.stop();
  const store = views.find_files(a.home, 'app.db')[0];
  const chosen = path.join(work, 'chosen downloads');
  const sql = require('child_process').spawnSync('sqlite3', [store,
    "insert or replace into config (config_key, config_value) values ('downloads_folder', '" + chosen + "');"]);
  assert.equal(sql.status, 0, String(sql.stderr));
  a = new views.Device('A', a.home, null, a.extra_env);
  await a.start();
  await views.eventually(async () => {
    const reply = await b.api('/get_recently_changed_devices', {});
    return reply.devices.some((device) => device.id === a.id && device.alias === 'Den of A');
  }, 'B to list the new name');

  page = await views.open_page(browser, origin);
  views.relay_events(a, page);
  await page.click('home .settings_button');
  await page.waitForFunction((folder) => document.querySelector('settings .setting_downloads b') &&
    document.querySelector('settings .setting_downloads b').textContent === folder, { timeout: views.patience_ms }, chosen);
  await shot(page, 'settings-folder');
  await page.click('settings .reset_folder');
  await page.waitForFunction(() => document.querySelector('settings .setting_downloads b').textContent === 'Automatic' &&
    !document.querySelector('settings .reset_folder'), { timeout: views.patience_ms });
  await page.close();
});

test('the small layout shows one view at a time', async () => {
  const page = await views.open_page(browser, origin, { width: 600, height: 800 });
  views.relay_events(a, page);
  assert.equal(await page.$('help2'), null);
  await shot(page, 'small-home');
  await open_peer(page, (await b.api('/who_am_i')).alias);
  assert.equal(await page.$('home'), null);
  await shot(page, 'small-chat');
  await page.click('peerview .back_button');
  await page.waitForSelector('home');
  await page.close();
});
