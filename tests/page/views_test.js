// The page's views in headless Chromium against two real devices: device A's page
// (peer list, chat, transfers, pending files, settings, help) with device B as
// its peer. Screenshots of each view land in ZELK_SCREENSHOTS.
//
// Runs inside namespace A of a pair (in_namespace.sh, which names B in
// ZELK_NETNS_B) with Chromium, the page's resource tree (ZELK_PAGE_ROOT) and the
// headless device (ZELK_HEADLESS).
'use strict';

const views = require('./views_devices');
const node_test = require('node:test');
const { before, after } = node_test;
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

// Each failure's reason in short, for in_namespace.sh to tell again at the end of
// the run: a long run's log is often shown by its start and end only.
function test(name, run) {
  return node_test.test(name, async (context) => {
    try {
      await run(context);
    } catch (error) {
      if (process.env.ZELK_TEST_FAILURES) {
        fs.appendFileSync(process.env.ZELK_TEST_FAILURES,
          name + ': ' + String(error && error.message).split('\n').slice(0, 12).join(' | ') + '\n');
      }
      throw error;
    }
  });
}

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

  // Shift+Enter writes a new line; Enter sends the lines as one chat, shown as lines.
  await page.keyboard.type('line one');
  await page.keyboard.down('Shift');
  await page.keyboard.press('Enter');
  await page.keyboard.up('Shift');
  await page.keyboard.type('line two');
  assert.equal(await page.$eval('chat textarea.message_box', (box) => box.value), 'line one\nline two');
  await page.keyboard.press('Enter');
  await views.eventually(() => b.events('new_chat').some((event) => event.info.data === 'line one\nline two'), 'two lines on B');
  await page.waitForFunction(() => [...document.querySelectorAll('chat .chat_text')].some((text) =>
    text.innerText === 'line one\nline two'), { timeout: views.patience_ms });

  // Lines break between words; only a word wider than the bubble is broken, inside it.
  const long_word = 'x'.repeat(300);
  await b.api('/create_chat', text_chat(b.id, a.id, 'Please read the attached notes for details about the meeting ' +
    'tomorrow and the travel arrangements that we discussed on the phone ' + long_word));
  await page.waitForFunction((word) => [...document.querySelectorAll('chat .chat_text')].some((text) =>
    text.textContent.includes(word)), { timeout: views.patience_ms }, long_word);
  const layout = await page.evaluate((word) => {
    const text = [...document.querySelectorAll('chat .chat_text')].find((t) => t.textContent.includes(word));
    const node = text.firstChild;
    const boxes = (start, end) => {
      const range = document.createRange();
      range.setStart(node, start);
      range.setEnd(node, end);
      return range.getClientRects().length;
    };
    const split = [];
    let long_boxes = 0;
    for (const match of node.data.matchAll(/\S+/g)) {
      const count = boxes(match.index, match.index + match[0].length);
      if (match[0] === word) long_boxes = count;
      else if (count !== 1) split.push(match[0]);
    }
    const bubble = text.closest('.chat_bubble').getBoundingClientRect();
    const block = text.closest('.chat_block').getBoundingClientRect();
    return { nodes: text.childNodes.length, split, long_boxes, inside: bubble.left >= block.left && bubble.right <= block.right };
  }, long_word);
  assert.deepEqual(layout, { nodes: 1, split: [], long_boxes: layout.long_boxes, inside: true });
  assert.ok(layout.long_boxes > 1, 'the long word is broken');
  await shot(page, 'chat');

  // While B's chat is open in the active window, what B sends is read as it comes;
  // while the window is not active it counts, until the window is active again.
  const unread_shown = () => page.evaluate((alias) => {
    const row = [...document.querySelectorAll('home tr.devicesection')].find((r) => r.querySelector('.peer_alias').textContent === alias);
    return row.querySelector('.peer_unread') ? row.querySelector('.peer_unread').textContent : '';
  }, b_alias);
  const stored_unread = async () => (await a.api('/get_recently_changed_devices', {})).devices.find((d) => d.id === b.id).unread;
  await page.evaluate(() => { document.hasFocus = () => true; });
  await b.api('/create_chat', text_chat(b.id, a.id, 'read as it comes'));
  await page.waitForFunction(() => [...document.querySelectorAll('chat .chat_text')].some((text) =>
    text.textContent === 'read as it comes'), { timeout: views.patience_ms });
  await views.eventually(async () => await stored_unread() === '0' && await unread_shown() === '', 'the arrival read');
  await page.evaluate(() => { document.hasFocus = () => false; });
  await b.api('/create_chat', text_chat(b.id, a.id, 'while away'));
  await views.eventually(async () => await unread_shown() === '(1)', 'the arrival counted while away');
  await page.evaluate(() => {
    document.hasFocus = () => true;
    window.dispatchEvent(new Event('focus'));
  });
  await views.eventually(async () => await stored_unread() === '0' && await unread_shown() === '', 'read on coming back');
  await page.evaluate(() => { delete document.hasFocus; });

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
    // The event's reason, or the stored state's words when the item was built after it.
    ['The file is no longer on the other device.', 'The download did not finish.']
      .includes(file.querySelector('.error_message').textContent)),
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

// What the item of this name shows of its transfer (runs in the page).
function item_shows(name) {
  const item = [...document.querySelectorAll('chat single-file')].find((file) =>
    file.querySelector('.file_name').textContent === name);
  if (!item) return null;
  const text = (selector) => (item.querySelector(selector) ? item.querySelector(selector).textContent : null);
  return {
    error: text('.error_message'),
    note: text('.stopped_note') || text('.waiting_note'),
    button: text('.download_again'),
    bar: getComputedStyle(item.querySelector('.file_progress')).backgroundColor
  };
}

// Runs run() with the cable out of the namespace slowed to 40 Mbit/s.
async function with_slow_cable(netns, run) {
  const slow = require('child_process').spawnSync('ip', ['netns', 'exec', netns, 'tc', 'qdisc', 'add', 'dev', 'veth0',
    'root', 'tbf', 'rate', '40mbit', 'burst', '64kb', 'latency', '400ms']);
  assert.equal(slow.status, 0, String(slow.stderr));
  try {
    await run();
  } finally {
    require('child_process').spawnSync('ip', ['netns', 'exec', netns, 'tc', 'qdisc', 'del', 'dev', 'veth0', 'root']);
  }
}

test('a download stopped from the chat shows as stopped, after reopening and a restart, and Download brings it in whole', async () => {
  // A slow cable from B, so that the transfer is still under way when Stop comes.
  await with_slow_cable(process.env.ZELK_NETNS_B, async () => {
    const big = path.join(b.home, 'offered', 'big.bin');
    views.make_file(big, 40 << 20, 5);
    const b_alias = (await b.api('/who_am_i')).alias;
    let page = await views.open_page(browser, origin);
    views.relay_events(a, page);
    await open_peer(page, b_alias);
    await b.api('/create_upload', views.upload_request(b.id, a.id, [big]));
    await page.waitForSelector('chat single-file .file_counters', { timeout: views.patience_ms });
    await click_text(page, 'chat .single_file', 'big.bin');
    const choices = await page.$$eval('action-sheet .action_sheet_choice', (rows) => rows.map((r) => r.textContent));
    assert.deepEqual(choices, ['Download', 'Stop', 'Cancel']);
    await pick_choice(page, 'Stop');
    // Stopped, not failed: grey, with its note and the way to fetch it again.
    const stopped = { error: '', note: 'Stopped. Download to fetch it again.', button: 'Download',
      bar: 'rgb(117, 117, 117)' };
    const shows_stopped = async () => {
      await views.eventually(async () => JSON.stringify(await page.evaluate(item_shows, 'big.bin')) ===
        JSON.stringify(stopped), 'big.bin shown stopped').catch(async (error) => {
        console.log('big.bin shows ' + JSON.stringify(await page.evaluate(item_shows, 'big.bin')));
        throw error;
      });
      await page.waitForFunction(row_says, { timeout: views.patience_ms }, b_alias, 'Stopped - big.bin');
    };
    await shows_stopped();
    await shot(page, 'download-stopped');
    const received = views.find_files(a.home, 'big.bin');
    assert.ok(received.every((file) => fs.statSync(file).size < 40 << 20), 'stopped before the end');

    // A page built anew reads it from the store alone.
    await page.close();
    page = await views.open_page(browser, origin);
    views.relay_events(a, page);
    await open_peer(page, b_alias);
    await shows_stopped();
    await shot(page, 'download-stopped-reopened');

    // So does A started again.
    await page.close();
    await a.stop();
    const restarted = a.wait_for_next_line('device_id ');
    a.start();
    await restarted;
    await views.eventually(async () => {
      const reply = await a.api('/get_recently_changed_devices', {});
      return (reply.devices || []).some((device) => device.id === b.id && device.ip);
    }, 'A to know B again');
    page = await views.open_page(browser, origin);
    views.relay_events(a, page);
    await open_peer(page, b_alias);
    await shows_stopped();
    await shot(page, 'download-stopped-restarted');

    await click_text(page, 'chat .single_file', 'big.bin');
    await pick_choice(page, 'Download');
    await page.waitForFunction(files_complete, { timeout: views.patience_ms }, ['big.bin']);
    await page.waitForFunction(row_says, { timeout: views.patience_ms }, b_alias, 'Done - big.bin');
    await wait_whole(a, [big]);
    await page.close();
  });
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

  // The layer takes the focus when it shows, and Escape closes it as Cancel does.
  await a.api('/pending_files_updated', { files: [later] });
  await a.api('/wake_up');
  await page.waitForSelector('#pending_files_layer', { visible: true, timeout: views.patience_ms });
  await page.waitForFunction(() => document.getElementById('pending_files_layer').contains(document.activeElement),
    { timeout: views.patience_ms });
  await page.keyboard.press('Escape');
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

  const latest = await page.$eval('settings .latest_version', (span) => [span.textContent.trim(), getComputedStyle(span).color]);
  assert.deepEqual(latest, ['Unknown', 'rgb(114, 114, 114)'], 'no online service: no error colour');
  const rename = async (name) => {
    assert.equal(await page.$eval('settings .change_alias', (link) => link.textContent), 'Change');
    await page.click('settings .change_alias');
    await page.waitForFunction(() => document.activeElement === document.querySelector('settings .alias_input'),
      { timeout: views.patience_ms });
    assert.equal(await page.$eval('settings .change_alias', (link) => link.textContent), 'Save');
    await page.$eval('settings .alias_input', (input) => { input.value = ''; });
    // Typed straight away: the box has the focus.
    await page.keyboard.type(name);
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

// Whether the element for selector (the first whose text holds text, when given)
// shows one line, cut with an ellipsis, inside the box of the closest container.
// (Runs in the page.)
function one_line(selector, container, text) {
  const element = [...document.querySelectorAll(selector)].find((e) => !text || e.textContent.includes(text));
  const box = element.getBoundingClientRect();
  const outer = element.closest(container).getBoundingClientRect();
  const style = getComputedStyle(element);
  return box.height < 2 * parseFloat(style.fontSize) && style.textOverflow === 'ellipsis' &&
    element.scrollWidth > element.clientWidth && box.left >= outer.left && box.right <= outer.right &&
    box.top >= outer.top && box.bottom <= outer.bottom;
}

test('long names stay on one line in every header and row; the name box takes 64 characters', async () => {
  const long_alias = 'Very long name '.repeat(20).trim();
  const peer = { id: 'f'.repeat(64), alias: long_alias + ' of a peer', sys_info: 'Linux with a long description '.repeat(10) };
  assert.equal((await a.api('/create_device', peer)).status, 'success');
  const own = (await a.api('/get_device_info')).alias;
  await a.api('/new_settings', { alias: long_alias });
  try {
    const page = await views.open_page(browser, origin);
    views.relay_events(a, page);
    await page.waitForFunction((alias) => document.querySelector('home .own_alias').textContent === alias,
      { timeout: views.patience_ms }, long_alias);
    await open_peer(page, peer.alias);
    const checks = [
      ['home .own_alias', '.profile'], ['home tr.devicesection .peer_name_line', 'tr', peer.alias],
      ['peerview h1.peer_alias', '.profile'], ['peerview h2.peer_sys_info', '.profile']
    ];
    for (const [selector, container, text] of checks) {
      assert.ok(await page.evaluate(one_line, selector, container, text), selector);
    }
    await shot(page, 'long-alias');

    await page.setViewport({ width: 600, height: 800 });
    await page.waitForSelector('#small_layout peerview .small_peer_names', { timeout: views.patience_ms });
    for (const selector of ['peerview .small_peer_names .peer_alias', 'peerview .small_peer_names .peer_sys_info']) {
      assert.ok(await page.evaluate(one_line, selector, '.small_peer_header'), selector);
    }
    await shot(page, 'long-alias-small');

    await page.click('peerview .back_button');
    await page.waitForSelector('home .settings_button');
    await page.click('home .settings_button');
    await page.waitForSelector('settings .change_alias');
    await page.click('settings .change_alias');
    await page.waitForSelector('settings .alias_input');
    await page.$eval('settings .alias_input', (input) => { input.value = ''; });
    await page.keyboard.type('n'.repeat(70));
    assert.equal(await page.$eval('settings .alias_input', (input) => input.value.length), 64);
    await page.close();
  } finally {
    await a.api('/new_settings', { alias: own });
  }
});

test('a picture shows with its name; one whose thumbnail cannot be made shows as a plain file', async () => {
  const good = path.join(work, 'pictures', 'sunset.png');
  fs.mkdirSync(path.dirname(good), { recursive: true });
  fs.copyFileSync(path.join(process.env.ZELK_PAGE_ROOT, 'www/images/devices/linux.png'), good);
  const broken = path.join(work, 'pictures', 'broken.jpg');
  views.make_file(broken, 5000, 9);
  const page = await views.open_page(browser, origin);
  views.relay_events(a, page);
  await open_peer(page, (await b.api('/who_am_i')).alias);
  await a.api('/create_upload', views.upload_request(a.id, b.id, [good, broken]));
  await page.waitForFunction(() => {
    const files = [...document.querySelectorAll('chat single-file')];
    const named = (name) => files.find((file) => file.querySelector('.file_name') &&
      file.querySelector('.file_name').textContent === name);
    const picture = named('sunset.png');
    const plain = named('broken.jpg');
    const image = picture && picture.querySelector('.photo_file img');
    return image && image.complete && image.naturalWidth > 0 && plain && plain.querySelector('.generic_file') &&
      !plain.querySelector('.photo_file');
  }, { timeout: views.patience_ms });
  await shot(page, 'pictures');
  await page.close();
});

// What has the keyboard's focus: its role and name as the browser gives them to
// assistive programs, and its classes.
async function focused(page) {
  const handle = await page.evaluateHandle(() => document.activeElement);
  const node = await page.accessibility.snapshot({ root: handle, interestingOnly: false });
  const [tag, classes] = await page.evaluate((element) => [element.tagName, String(element.className)], handle);
  return { role: node ? node.role : '', name: node ? String(node.name || '').trim() : '', tag, classes };
}

// Presses key until the focus is on an element that matches (in the page), at most
// 60 times; every control passed on the way must have a role and a name.
async function press_until(page, key, matches, arg) {
  const keys = key.split('+');
  for (let i = 0; i < 60; i++) {
    for (const held of keys.slice(0, -1)) await page.keyboard.down(held);
    await page.keyboard.press(keys[keys.length - 1]);
    for (const held of keys.slice(0, -1)) await page.keyboard.up(held);
    const now = await focused(page);
    // Between the page's last control and its first the focus rests on the page itself.
    if (now.tag !== 'BODY') {
      assert.ok(['button', 'textbox', 'link'].includes(now.role) && now.name !== '', 'a control without role or name: ' +
        JSON.stringify(now));
    }
    if (await page.evaluate(matches, arg)) return now;
  }
  throw new Error('the keys never reached ' + matches);
}

function focus_on_row(alias) {
  const element = document.activeElement;
  return element.matches('home tr.devicesection') && element.querySelector('.peer_alias').textContent === alias;
}

test('keys alone: open a chat, send a message, use the attach sheet, open settings and come back', async () => {
  const b_alias = (await b.api('/who_am_i')).alias;
  const page = await views.open_page(browser, origin);
  views.relay_events(a, page);
  await page.waitForSelector('home tr.devicesection');
  assert.equal(await page.evaluate(() => document.documentElement.lang), 'en-US');

  // Reading order: the settings button comes before the rows.
  const first = await press_until(page, 'Tab', () => !!document.activeElement.closest('home'));
  assert.deepEqual([first.role, first.name], ['button', 'Settings']);
  // The list is one stop of Tab; the arrows walk its rows.
  await press_until(page, 'Tab', () => document.activeElement.matches('home tr.devicesection'));
  if (!(await page.evaluate(focus_on_row, b_alias))) await press_until(page, 'ArrowDown', focus_on_row, b_alias);
  await page.keyboard.press('Enter');
  await page.waitForFunction((alias) => document.querySelector('peerview .peer_alias') &&
    document.querySelector('peerview .peer_alias').textContent === alias, { timeout: views.patience_ms }, b_alias);

  await press_until(page, 'Tab', () => document.activeElement.matches('chat .message_box'));
  await page.keyboard.type('sent with keys');
  await page.keyboard.press('Enter');
  await views.eventually(() => b.events('new_chat').some((event) => event.info.data === 'sent with keys'), 'the chat on B');
  await page.waitForFunction(() => [...document.querySelectorAll('chat .chat_text')].some((text) =>
    text.textContent === 'sent with keys'), { timeout: views.patience_ms });
  await shot(page, 'keyboard-chat');

  // The attach sheet: Space opens it on its first choice; Escape closes it and the
  // focus goes back to the button.
  const attach = await press_until(page, 'Tab', () => document.activeElement.matches('chat .attach_button'));
  assert.equal(attach.name, 'Send files or a folder');
  await page.keyboard.press('Space');
  await page.waitForFunction(() => document.activeElement.matches('action-sheet .action_sheet_choice'), { timeout: views.patience_ms });
  assert.equal((await focused(page)).name, 'Send Files');
  await shot(page, 'keyboard-sheet');
  await page.keyboard.press('Escape');
  await page.waitForFunction(() => !document.querySelector('action-sheet .action_sheet_layer') &&
    document.activeElement.matches('chat .attach_button'), { timeout: views.patience_ms });

  // Settings and back to the chat, the other way round.
  await press_until(page, 'Shift+Tab', () => document.activeElement.matches('home .settings_button'));
  await page.keyboard.press('Space');
  await page.waitForSelector('settings .change_alias');
  const change = await press_until(page, 'Tab', () => document.activeElement.matches('settings .change_alias'));
  assert.equal(change.name, 'Change');
  await press_until(page, 'Shift+Tab', focus_on_row, b_alias);
  await page.keyboard.press('Space');
  await page.waitForFunction(() => [...document.querySelectorAll('chat .chat_text')].some((text) =>
    text.textContent === 'sent with keys'), { timeout: views.patience_ms });

  // In the small layout the chat keeps its place, and its back button is the first control.
  await page.setViewport({ width: 600, height: 800 });
  await page.waitForSelector('#small_layout peerview', { timeout: views.patience_ms });
  const back = await press_until(page, 'Tab', () => document.activeElement.matches('peerview .back_button'));
  assert.equal(back.name, 'Back');
  await page.keyboard.press('Enter');
  await page.waitForSelector('#small_layout home', { timeout: views.patience_ms });
  await page.close();
});

test('the open chat stays open across the 700 px limit, its peer still marked', async () => {
  const b_alias = (await b.api('/who_am_i')).alias;
  const page = await views.open_page(browser, origin);
  views.relay_events(a, page);
  await open_peer(page, b_alias);
  const chat_open = (alias) => document.querySelector('peerview .peer_alias') &&
    document.querySelector('peerview .peer_alias').textContent === alias &&
    document.querySelectorAll('chat .chat_block').length > 0;
  for (const [width, layout] of [[600, '#small_layout'], [1100, '#large_layout']]) {
    await page.setViewport({ width, height: 750 });
    await page.waitForSelector(layout + ' peerview', { timeout: views.patience_ms });
    await page.waitForFunction(chat_open, { timeout: views.patience_ms }, b_alias);
  }
  await page.waitForFunction((alias) => [...document.querySelectorAll('home tr.devicesection')].some((row) =>
    row.querySelector('.peer_alias').textContent === alias && getComputedStyle(row).backgroundColor === 'rgb(187, 222, 251)'),
  { timeout: views.patience_ms }, b_alias);
  await page.close();
});

// Whether the second line of the peer row with this alias says text. (Runs in the page.)
function row_says(alias, text) {
  const row = [...document.querySelectorAll('home tr.devicesection')].find((r) =>
    r.querySelector('.peer_alias') && r.querySelector('.peer_alias').textContent === alias);
  window.zelk_test_row_said = row ? row.querySelector('.peer_message').textContent.trim() : null;
  return window.zelk_test_row_said === text;
}

// Makes the box hold text as a paste does (one input for the whole of it).
async function paste_into_box(page, text) {
  await page.evaluate((t) => {
    const box = document.querySelector('chat textarea.message_box');
    box.focus();
    box.select();
    document.execCommand('insertText', false, t);
  }, text);
}

function note_text(page) {
  return page.evaluate(() => {
    const note = document.querySelector('chat .message_note');
    return note ? note.textContent : '';
  });
}

test('a text longer than one chat holds stays in the box with the reason; so does a refused one', async () => {
  const b_alias = (await b.api('/who_am_i')).alias;
  const page = await views.open_page(browser, origin);
  views.relay_events(a, page);
  await open_peer(page, b_alias);
  const stored_texts = async () => (await a.api('/get_chats_for_peer', { peer: b.id, start: 0 })).chats
    .filter((chat) => chat.type === 'text').map((chat) => chat.data);
  // The lengths of the texts that the page hands the core to send: the core would
  // refuse an over-long one too, so only this tells whether the page held it back.
  await page.evaluate(() => {
    const impl = window.ZelkBridgeQtImpl;
    const send = impl.from_ui2;
    window.zelk_test_sent_lengths = [];
    impl.from_ui2 = (endpoint, body) => {
      if (endpoint === '/create_chat') window.zelk_test_sent_lengths.push(String(body.text).length);
      return send(endpoint, body);
    };
  });
  const sent_lengths = () => page.evaluate(() => window.zelk_test_sent_lengths);

  // A 70 KiB paste: nothing is sent, by Enter or by the round button, and nothing is lost.
  const paste = ('0123456789abcdef').repeat(70 * 64);
  await paste_into_box(page, paste);
  const too_long = 'This message is 71,680 bytes long; one message holds at most 65,536 bytes. ' +
    'Shorten it or send it in parts.';
  assert.equal(await note_text(page), too_long, 'said at once');
  await page.keyboard.press('Enter');
  await page.click('chat .send_button');
  assert.equal(await page.$eval('chat textarea.message_box', (box) => box.value), paste);
  assert.equal(await note_text(page), too_long);
  assert.ok(await page.evaluate(() => document.activeElement === document.querySelector('chat .message_box')));
  await shot(page, 'chat-too-long');
  assert.ok(!(await stored_texts()).some((text) => text.length > 65536));
  assert.deepEqual(await sent_lengths(), [], 'Enter and the round button asked the core to send nothing');

  // The limit counts bytes as the core does: 32,768 two-byte letters go, one byte more does not.
  const at_limit = '\u00e9'.repeat(32768);
  await paste_into_box(page, at_limit + 'x');
  assert.equal(await note_text(page), 'This message is 65,537 bytes long; one message holds at most 65,536 bytes. ' +
    'Shorten it or send it in parts.');
  await page.keyboard.press('Backspace');
  assert.equal(await note_text(page), '');
  await page.keyboard.press('Enter');
  await views.eventually(async () => (await stored_texts()).includes(at_limit), 'the longest chat stored');
  assert.equal(await page.$eval('chat textarea.message_box', (box) => box.value), '');
  assert.deepEqual(await sent_lengths(), [at_limit.length], 'the one text sent, as the page counted it');

  // A refusal from the core keeps the text, says so in the page's words, and a
  // second try sends it; the round button leaves the keys in the box.
  await page.evaluate(() => {
    const impl = window.ZelkBridgeQtImpl;
    const send = impl.from_ui2;
    impl.from_ui2 = (endpoint, body) => (endpoint === '/create_chat'
      ? JSON.stringify({ error_code: 'store_busy', id: body.id, status: 'error' }) : send(endpoint, body));
    window.zelk_test_unrefuse = () => { impl.from_ui2 = send; };
  });
  await page.keyboard.type('refused once');
  await page.click('chat .send_button');
  assert.equal(await page.$eval('chat textarea.message_box', (box) => box.value), 'refused once');
  assert.equal(await note_text(page), 'The message was not sent and is still in the box. Try again.');
  await shot(page, 'chat-refused');
  await page.evaluate(() => window.zelk_test_unrefuse());
  await page.click('chat .send_button');
  await views.eventually(async () => (await stored_texts()).includes('refused once'), 'the retry stored');
  assert.equal(await page.$eval('chat textarea.message_box', (box) => box.value), '');
  assert.equal(await note_text(page), '');
  assert.ok(await page.evaluate(() => document.activeElement === document.querySelector('chat .message_box')),
    'after the round button the box has the keys');
  await page.close();
});

test('a photo that arrives in the open chat shows its picture at once, scrolled into view', async () => {
  // Enough chats that the history scrolls.
  for (let i = 0; i < 20; i++) await a.api('/create_chat', text_chat(b.id, a.id, 'filler ' + i));
  const b_alias = (await b.api('/who_am_i')).alias;
  const page = await views.open_page(browser, origin);
  await open_peer(page, b_alias);
  const photo = path.join(b.home, 'offered', 'sunrise.png');
  fs.mkdirSync(path.dirname(photo), { recursive: true });
  fs.copyFileSync(path.join(process.env.ZELK_PAGE_ROOT, 'www/images/devices/linux.png'), photo);
  // A's events while the photo comes reach the page together, as the program hands
  // over what came while the page was busy: the photo completes before its view stands.
  const held = [];
  a.on_event = (text) => held.push(text);
  await b.api('/create_upload', views.upload_request(b.id, a.id, [photo]));
  await views.eventually(() => a.events('download_completed').some((event) =>
    String(event.filepath).endsWith('sunrise.png')), 'the photo on A');
  await page.evaluate((texts) => texts.forEach((text) => window.zelk_test_emit(text)), held);
  views.relay_events(a, page);
  await page.waitForFunction(() => {
    const item = [...document.querySelectorAll('chat single-file')].find((file) =>
      file.querySelector('.file_name') && file.querySelector('.file_name').textContent === 'sunrise.png');
    const image = item && item.querySelector('.photo_file img');
    if (!image || !/\/thumbnail\/v1\/download\//.test(image.src) || !image.complete || image.naturalWidth === 0) return false;
    const view = document.querySelector('chat .chatspace2').getBoundingClientRect();
    const box = item.getBoundingClientRect();
    return box.bottom >= view.top && box.bottom <= view.bottom + 1;
  }, { timeout: views.patience_ms });
  await page.screenshot({ path: path.join(screenshots, 'views-photo-arrived.png') });
  await page.close();
});

test('a failed download shows as failed after reopening, with Download in view; the peer row ends at failed, then done', async () => {
  const cellar = { id: 'd'.repeat(64), alias: 'Cellar', sys_info: 'Linux' };
  assert.equal((await a.api('/create_device', cellar)).status, 'success');
  const b_alias = (await b.api('/who_am_i')).alias;
  const page = await views.open_page(browser, origin);
  views.relay_events(a, page);
  await open_peer(page, b_alias);
  const lost = path.join(b.home, 'offered', 'lost.bin');
  views.make_file(lost, 5000, 12);
  const offer = views.upload_request(b.id, a.id, [lost]);
  const content = fs.readFileSync(lost);
  fs.unlinkSync(lost);
  await b.api('/create_upload', offer);
  await page.waitForFunction(row_says, { timeout: views.patience_ms }, b_alias, 'Failed - lost.bin')
    .catch(async (error) => {
      console.log('row says: ' + await page.evaluate(() => window.zelk_test_row_said));
      throw error;
    });

  // Reopened, the chat comes from the store alone.
  await open_peer(page, 'Cellar');
  await open_peer(page, b_alias);
  const shown = () => page.evaluate(() => {
    const item = [...document.querySelectorAll('chat single-file')].find((file) =>
      file.querySelector('.file_name').textContent === 'lost.bin');
    const button = item.querySelector('.download_again');
    return {
      error: item.querySelector('.error_message').textContent,
      button: button ? button.textContent : null,
      shown: !!button && button.getBoundingClientRect().height > 0,
      bar: item.querySelector('.file_progress').style.background
    };
  });
  assert.deepEqual(await shown(), { error: 'The download did not finish.', button: 'Download', shown: true,
    bar: 'rgb(211, 47, 47)' });
  await shot(page, 'download-failed-reopened');

  // Back on B, Download in view fetches it whole, and the row ends at done.
  fs.writeFileSync(lost, content);
  await page.evaluate(() => [...document.querySelectorAll('chat single-file')].find((file) =>
    file.querySelector('.file_name').textContent === 'lost.bin').querySelector('.download_again').click());
  await page.waitForFunction(files_complete, { timeout: views.patience_ms }, ['lost.bin']);
  await page.waitForFunction(row_says, { timeout: views.patience_ms }, b_alias, 'Done - lost.bin');
  assert.equal(await page.$$eval('chat .download_again', (buttons) => buttons.length), 0);
  await page.close();
});

// B ends without a word while it offers a file that A has not taken, so A still holds
// its session. Download then waits for B (the note, the row, B shown away), and the
// file comes once B is back.
test('Download pressed after the sender vanished waits for it, shown away, and the file comes once it is back', async () => {
  const b_alias = (await b.api('/who_am_i')).alias;
  const page = await views.open_page(browser, origin);
  views.relay_events(a, page);
  await open_peer(page, b_alias);
  const offered = path.join(b.home, 'offered', 'vanished.bin');
  views.make_file(offered, 300000, 14);
  const offer = views.upload_request(b.id, a.id, [offered]);
  const content = fs.readFileSync(offered);
  fs.unlinkSync(offered);  // gone when A first asks for it: the item waits for Download
  await b.api('/create_upload', offer);
  await page.waitForFunction(row_says, { timeout: views.patience_ms }, b_alias, 'Failed - vanished.bin');
  fs.writeFileSync(offered, content);

  const reachable = () => page.evaluate((alias) => {
    const row = [...document.querySelectorAll('home tr.devicesection')].find((r) =>
      r.querySelector('.peer_alias').textContent === alias);
    return !!row.querySelector('.peer_online');
  }, b_alias);
  b.kill();
  await b.exited;
  // B starts again at the end, whatever this test found: the tests after it need B.
  let started = null;
  const start_b = () => {
    if (!started) {
      started = b.wait_for_next_line('device_id ');
      b.start();
    }
    return started;
  };
  try {
    assert.equal(await reachable(), true, 'nothing told A that B went');

    await page.evaluate(() => [...document.querySelectorAll('chat single-file')].find((file) =>
      file.querySelector('.file_name').textContent === 'vanished.bin').querySelector('.download_again').click());
    const waiting = { error: '', note: 'Waiting for the sender to be reachable. The download starts when it is.',
      button: null, bar: 'rgb(0, 0, 255)' };
    await views.eventually(async () => JSON.stringify(await page.evaluate(item_shows, 'vanished.bin')) ===
      JSON.stringify(waiting), 'vanished.bin waiting').catch(async (error) => {
      console.log('vanished.bin shows ' + JSON.stringify(await page.evaluate(item_shows, 'vanished.bin')));
      throw error;
    });
    await page.waitForFunction(row_says, { timeout: views.patience_ms }, b_alias, 'Waiting - vanished.bin');
    assert.equal(await reachable(), false, 'B still shown reachable');
    await shot(page, 'download-waits-for-vanished-sender');

    await start_b();
    await page.waitForFunction(files_complete, { timeout: views.patience_ms }, ['vanished.bin']);
    await page.waitForFunction(row_says, { timeout: views.patience_ms }, b_alias, 'Done - vanished.bin');
    await wait_whole(a, [offered]);
  } finally {
    await start_b();
  }
  await shot(page, 'download-after-vanished-sender-returned');
  await page.close();
});

// Holds the page's peer-list pulls until window.zelk_test_release(): receivers
// that are slow to load.
function hold_peer_pulls() {
  const bridge = angular.element(document.body).injector().get('ZelkBridge');
  const request = bridge.request;
  const held = [];
  let holding = true;
  bridge.request = function (endpoint) {
    if (holding && endpoint === '/get_recently_changed_devices') {
      held.push(arguments);
      return undefined;
    }
    return request.apply(bridge, arguments);
  };
  window.zelk_test_release = () => {
    holding = false;
    held.splice(0).forEach((args) => request.apply(bridge, args));
  };
}

test('a drop while the receivers still load focuses nothing that discards; Escape goes back to the open chat', async () => {
  const b_alias = (await b.api('/who_am_i')).alias;
  const page = await views.open_page(browser, origin);
  views.relay_events(a, page);
  await open_peer(page, b_alias);
  await page.focus('chat textarea.message_box');
  await page.keyboard.type('half a thought');
  await page.evaluate(hold_peer_pulls);

  const dropped = path.join(work, 'dropped', 'dropped.bin');
  views.make_file(dropped, 100, 13);
  await a.api('/pending_files_updated', { files: [dropped] });
  await a.api('/wake_up');
  await page.waitForSelector('#pending_files_layer', { visible: true, timeout: views.patience_ms });
  await page.waitForFunction(() => document.getElementById('pending_files_layer').contains(document.activeElement),
    { timeout: views.patience_ms });
  assert.equal(await page.$$eval('#pending_files_layer tr.devicesection', (rows) => rows.length), 0, 'still loading');
  const first = await focused(page);
  assert.ok(/\bpending_send\b/.test(first.classes), 'first focus: ' + JSON.stringify(first));
  // Enter there only asks for a receiver.
  await page.keyboard.press('Enter');
  await page.waitForFunction(() => document.body.textContent.includes('Please select a receiver.'));
  assert.equal((await a.api('/get_pending_files')).files.length, 1);
  await page.evaluate(() => window.zelk_test_release());
  await page.waitForSelector('#pending_files_layer tr.devicesection', { timeout: views.patience_ms });
  await shot(page, 'pending-slow-receivers');

  await page.keyboard.press('Escape');
  await page.waitForSelector('#pending_files_layer', { hidden: true });
  assert.deepEqual((await a.api('/get_pending_files')).files, []);
  await page.waitForFunction(() => document.activeElement === document.querySelector('chat .message_box'),
    { timeout: views.patience_ms });
  assert.equal(await page.$eval('peerview .peer_alias', (h) => h.textContent), b_alias);
  assert.equal(await page.$eval('chat textarea.message_box', (box) => box.value), 'half a thought');
  await page.close();
});

test('keys through 200 peers: the list is one Tab stop, arrows walk it, and the focus stays where the person goes on', async () => {
  for (let i = 0; i < 200; i++) {
    const id = require('crypto').createHash('sha256').update('peer ' + i).digest('hex');
    await a.api('/create_device', { id, alias: 'Peer ' + String(i).padStart(3, '0'), sys_info: 'Linux' });
  }
  const b_alias = (await b.api('/who_am_i')).alias;
  const page = await views.open_page(browser, origin);
  views.relay_events(a, page);
  await page.waitForFunction(() => document.querySelectorAll('home tr.devicesection').length >= 200,
    { timeout: views.patience_ms });
  const rows = await page.$$eval('home tr.devicesection', (list) => list.map((row) => row.getAttribute('data-peer-id')));
  const focused_index = () => page.evaluate(() =>
    [...document.querySelectorAll('home tr.devicesection')].indexOf(document.activeElement));

  // One Tab enters the list, the next leaves it.
  await page.focus('home .settings_button');
  await page.keyboard.press('Tab');
  assert.equal(await focused_index(), 0);
  await page.keyboard.press('Tab');
  assert.equal(await focused_index(), -1, 'one Tab leaves the list');
  await page.focus('home .settings_button');
  await page.keyboard.press('Tab');
  for (const [key, index] of [['ArrowDown', 1], ['ArrowDown', 2], ['ArrowUp', 1], ['End', rows.length - 1],
    ['ArrowDown', rows.length - 1], ['Home', 0], ['ArrowUp', 0]]) {
    await page.keyboard.press(key);
    assert.equal(await focused_index(), index, key);
  }
  // The list stays one stop, on the row last reached.
  await page.keyboard.press('ArrowDown');
  await page.focus('home .settings_button');
  await page.keyboard.press('Tab');
  assert.equal(await focused_index(), 1);

  // Down to B, Enter opens the chat; the message box is a few Tabs on, not 200.
  await page.keyboard.press('Home');
  for (let i = 0; i < rows.indexOf(b.id); i++) await page.keyboard.press('ArrowDown');
  assert.ok(await page.evaluate(focus_on_row, b_alias));
  await page.keyboard.press('Enter');
  await page.waitForFunction((alias) => document.querySelector('peerview .peer_alias') &&
    document.querySelector('peerview .peer_alias').textContent === alias, { timeout: views.patience_ms }, b_alias);
  let tabs = 0;
  while (!(await page.evaluate(() => document.activeElement.matches('chat .message_box')))) {
    assert.ok(++tabs <= 25, 'the message box is more than 25 Tabs away');
    await page.keyboard.press('Tab');
  }
  await page.keyboard.type('through the list');
  await page.keyboard.press('Enter');
  await views.eventually(() => b.events('new_chat').some((event) => event.info.data === 'through the list'), 'the chat on B');
  assert.ok(await page.evaluate(() => document.activeElement.matches('chat .message_box')));
  await shot(page, 'keyboard-many-peers');

  // In the small layout, Back lands on the row of the chat that was open.
  await page.setViewport({ width: 600, height: 800 });
  await page.waitForSelector('#small_layout peerview .back_button', { timeout: views.patience_ms });
  await page.focus('peerview .back_button');
  await page.keyboard.press('Enter');
  await page.waitForFunction(focus_on_row, { timeout: views.patience_ms }, b_alias);
  await shot(page, 'keyboard-back-small');
  await page.setViewport({ width: 1100, height: 750 });

  // Saving a new name leaves the keys on Change.
  const own = (await a.api('/get_device_info')).alias;
  await page.waitForSelector('#large_layout home .settings_button', { timeout: views.patience_ms });
  await page.click('home .settings_button');
  await page.waitForSelector('settings .change_alias');
  await page.click('settings .change_alias');
  await page.waitForFunction(() => document.activeElement.matches('settings .alias_input'), { timeout: views.patience_ms });
  await page.keyboard.type('x');
  await page.keyboard.press('Enter');
  await page.waitForFunction(() => document.activeElement.matches('settings .change_alias') &&
    document.activeElement.textContent === 'Change', { timeout: views.patience_ms });
  await a.api('/new_settings', { alias: own });
  await page.close();
});

// The box of the folder of late1xx.bin files in the chat: what its failure line
// says, whether Download shows, and its bar's colour; null when not shown. (Runs in
// the page.)
function late_folder_box() {
  const box = [...document.querySelectorAll('chat many-files')].find((m) => m.textContent.includes('late100.bin'));
  if (!box) return null;
  return {
    text: box.querySelector('.error_message').textContent,
    download: !!box.querySelector('.download_again'),
    bar: box.querySelector('.file_progress').style.background
  };
}

test('a failed folder in the open chat still shows failed when a progress event of another of its files comes late', async () => {
  const b_alias = (await b.api('/who_am_i')).alias;
  const page = await views.open_page(browser, origin);
  views.relay_events(a, page);
  await open_peer(page, b_alias);
  const files = [];
  for (let i = 0; i < 12; i++) {
    files.push(path.join(b.home, 'offered', 'late12', 'late' + (100 + i) + '.bin'));
    views.make_file(files[i], 3000 + i, 80 + i);
  }
  const offer = views.upload_request(b.id, a.id, files);
  fs.unlinkSync(files[11]);  // gone when A asks for it
  // The files whose completion the page has taken in.
  await page.evaluate((chat_id) => {
    window.zelk_test_completed = new Set();
    const emit = window.zelk_test_emit;
    window.zelk_test_emit = (text) => {
      const event = JSON.parse(text);
      if (event.action === 'download_completed' && event.chat_id === chat_id) window.zelk_test_completed.add(event.file_id);
      return emit(text);
    };
  }, offer.id);
  await b.api('/create_upload', offer);
  await views.eventually(async () => {
    const shown = await page.evaluate(late_folder_box);
    return shown && shown.text !== '' && shown.download;
  }, 'the failure in the folder\'s box');
  await page.waitForFunction(row_says, { timeout: views.patience_ms }, b_alias, 'Failed - 12 files');
  // The text stands once the page has taken in every other file's completion and the
  // looks at the store each brings: one that comes after the failure shows the count.
  await page.waitForFunction(() => window.zelk_test_completed.size === 11, { timeout: views.patience_ms });
  await page.evaluate(() => new Promise((resolve) => angular.getTestability(document.body).whenStable(resolve)));
  // Which failure text the box holds depends on whether a file's completion came
  // after the failure (it shows the count) or before (the failure's reason): either
  // way the late event must leave it as it stands.
  const before = await page.evaluate(late_folder_box);
  assert.ok(['1 file was not received.', 'The file is no longer on the other device.'].includes(before.text),
    JSON.stringify(before));

  // Texts the box shows from now on, and the looks at the store that the event brings.
  await page.evaluate((chat_id) => {
    const box = [...document.querySelectorAll('chat many-files')].find((m) => m.textContent.includes('late100.bin'));
    const message = box.querySelector('.error_message');
    window.zelk_test_texts = [message.textContent];
    new MutationObserver(() => window.zelk_test_texts.push(message.textContent))
      .observe(message, { childList: true, subtree: true, characterData: true });
    const bridge = angular.element(document.body).injector().get('ZelkBridge');
    const request = bridge.request;
    window.zelk_test_looked = 0;
    bridge.request = function (endpoint, body, callback, failed) {
      return request.call(bridge, endpoint, body, function (reply) {
        if (callback) callback(reply);
        if (endpoint === '/chat_info' && body.id === chat_id) setTimeout(() => { window.zelk_test_looked += 1; }, 0);
      }, failed);
    };
  }, offer.id);
  // A lane closes the first file after the last one failed, and tells its count.
  await page.evaluate((event) => window.zelk_test_emit(JSON.stringify(event)), {
    action: 'update_bytes_transferred', chat_id: offer.id, file_id: 'late100', device: b.id,
    bytes_transferred: '3000', total_bytes: '3000', filepath: files[0],
    other_files: { number_of_files: '12', size_of_files: String(12 * 3000 + 66), bytes_transferred: '0' }
  });
  // The box and B's row each look once; a failure that gave way shows nothing.
  await page.waitForFunction(() => window.zelk_test_looked >= 2 || window.zelk_test_texts.includes(''),
    { timeout: views.patience_ms });
  const texts = await page.evaluate(() => window.zelk_test_texts);
  assert.ok(texts.every((text) => text !== ''), 'the box showed no failure for a while: ' + JSON.stringify(texts));
  const shown = await page.evaluate(late_folder_box);
  assert.ok(shown.text === before.text && shown.download && shown.bar === 'rgb(211, 47, 47)',
    JSON.stringify(shown));
  assert.ok(await page.evaluate(row_says, b_alias, 'Failed - 12 files'), 'row: ' +
    await page.evaluate(() => window.zelk_test_row_said));
  await page.screenshot({ path: path.join(screenshots, 'views-folder-failed-late-progress.png') });
  await page.close();
});

// B's upload request for the files of a folder, named as the folder sender names them.
function folder_request(id, folder, files) {
  return {
    id, sender: b.id, receiver: a.id,
    files: files.map((file) => ({
      filename: folder + '/' + path.basename(file), filesize: String(fs.statSync(file).size), fileurl: file,
      isDirectory: '0'
    }))
  };
}

// What the many-files box whose names hold name shows (null while there is none).
function folder_box(name) {
  const box = [...document.querySelectorAll('chat many-files')].find((m) =>
    m.querySelector('.file_names').textContent.includes(name));
  if (!box) return null;
  const waiting = box.querySelector('.waiting_note');
  return {
    count: box.querySelectorAll('.file_text b')[1].textContent.trim(),
    waiting: waiting ? waiting.textContent : '',
    error: box.querySelector('.error_message').textContent,
    download: !!box.querySelector('.download_again')
  };
}

function bytes_text(page, done, total) {
  return page.evaluate((d, t) => {
    const bytes = angular.element(document.body).injector().get('$filter')('bytes');
    return bytes(d) + ' / ' + bytes(t);
  }, done, total);
}

// A's page anew, B's chat open in it.
async function reopen(b_alias) {
  const page = await views.open_page(browser, origin);
  views.relay_events(a, page);
  await open_peer(page, b_alias);
  return page;
}

async function restart_a() {
  await a.stop();
  a = new views.Device('A', a.home, null, a.extra_env);
  await a.start();
}

test('a folder asked for while its sender is away waits with its count after reopening and a restart, and arrives once the sender is back', async () => {
  const b_alias = (await b.api('/who_am_i')).alias;
  let page = await reopen(b_alias);
  const folder = 'Away15';
  const files = [];
  let whole = 0;
  let total = 0;
  for (let i = 0; i < 15; i++) {
    files.push(path.join(b.home, 'offered', folder, 'part' + (100 + i) + '.bin'));
    views.make_file(files[i], 5000 + i, 120 + i);
    total += 5000 + i;
    if (i < 8) whole += 5000 + i;
  }
  const offer = folder_request(chat_id(), folder, files);
  // The last seven are gone when A first asks for them: as when B went away after the eighth.
  const held = files.slice(8).map((file) => fs.readFileSync(file));
  files.slice(8).forEach((file) => fs.unlinkSync(file));
  await b.api('/create_upload', offer);
  await views.eventually(async () => {
    const shown = await page.evaluate(folder_box, folder + '/part100.bin');
    return shown && shown.download && shown.error === '7 files were not received.';
  }, 'the failure in the folder\'s box');
  await page.waitForFunction(row_says, { timeout: views.patience_ms }, b_alias, 'Failed - 15 files');
  files.slice(8).forEach((file, i) => fs.writeFileSync(file, held[i]));

  // B is gone without a word; A, started anew, has not heard of it since.
  await page.close();
  b.kill();
  await b.exited;
  await restart_a();
  page = await reopen(b_alias);
  const counted = await bytes_text(page, whole, total);
  const waiting = 'Waiting for the sender to be reachable. The download starts when it is.';
  await page.evaluate((name) => [...document.querySelectorAll('chat many-files')].find((m) =>
    m.querySelector('.file_names').textContent.includes(name)).querySelector('.download_again').click(),
  folder + '/part100.bin');
  const waits = async (p) => {
    const shown = await p.evaluate(folder_box, folder + '/part100.bin');
    return shown && shown.waiting === waiting && shown.count === counted && shown.error === '' && !shown.download;
  };
  await views.eventually(() => waits(page), 'the folder waiting with its count');
  await page.waitForFunction(row_says, { timeout: views.patience_ms }, b_alias, 'Waiting - 15 files');

  // Reopened, then after a restart: read from the store alone.
  await page.close();
  page = await reopen(b_alias);
  await views.eventually(() => waits(page), 'the folder waiting with its count, reopened: ' + counted);
  await shot(page, 'folder-waiting-reopened');
  await page.close();
  await restart_a();
  page = await reopen(b_alias);
  await views.eventually(() => waits(page), 'the folder waiting with its count after a restart');
  await page.waitForFunction(row_says, { timeout: views.patience_ms }, b_alias, 'Waiting - 15 files')
    .catch(async (error) => {
      console.log('row says: ' + await page.evaluate(() => window.zelk_test_row_said));
      throw error;
    });
  await shot(page, 'folder-waiting-restarted');

  // B is back: every file comes whole, and the box and the row say so.
  b = new views.Device('B', b.home, process.env.ZELK_NETNS_B);
  await b.start();
  const all = await bytes_text(page, total, total);
  await views.eventually(async () => {
    const shown = await page.evaluate(folder_box, folder + '/part100.bin');
    return shown && shown.count === all && shown.waiting === '';
  }, 'the folder complete');
  await page.waitForFunction(row_says, { timeout: views.patience_ms }, b_alias, 'Done - 15 files');
  await wait_whole(a, files);
  await shot(page, 'folder-waiting-arrived');
  await page.close();
});

test('a folder sent again with a changed and an added file shows them as they come, each name once, and the row counts them', async () => {
  const b_alias = (await b.api('/who_am_i')).alias;
  let page = await reopen(b_alias);
  const folder = 'Again' + chat_id().slice(0, 6);
  const source = (name) => path.join(b.home, 'offered', folder, name);
  const names = ['a.bin', 'b.bin', 'c.bin'];
  names.forEach((name, i) => views.make_file(source(name), 3000, 140 + i));
  const id = chat_id();
  const listed = (p) => p.evaluate((prefix) => [...document.querySelectorAll('chat single-file')]
    .map((file) => file.querySelector('.file_name').textContent)
    .filter((name) => name.startsWith(prefix)).sort(), folder + '/');
  await b.api('/create_upload', folder_request(id, folder, names.map(source)));
  await page.waitForFunction(files_complete, { timeout: views.patience_ms }, names.map((n) => folder + '/' + n));
  await page.waitForFunction(row_says, { timeout: views.patience_ms }, b_alias, 'Done - 3 files');

  // Within the hour: the same upload, b changed, d added.
  views.make_file(source('b.bin'), 4500, 150);
  views.make_file(source('d.bin'), 2000, 151);
  const four = ['a.bin', 'b.bin', 'c.bin', 'd.bin'].map((n) => folder + '/' + n);
  await b.api('/create_upload', folder_request(id, folder, ['a.bin', 'b.bin', 'c.bin', 'd.bin'].map(source)));
  await views.eventually(async () => JSON.stringify(await listed(page)) === JSON.stringify(four) &&
    await page.evaluate(files_complete, four), 'the four files in the open chat');
  await page.waitForFunction(row_says, { timeout: views.patience_ms }, b_alias, 'Done - 4 files')
    .catch(async (error) => {
      console.log('row says: ' + await page.evaluate(() => window.zelk_test_row_said));
      throw error;
    });
  await wait_whole(a, [source('d.bin')]);
  await shot(page, 'folder-received-again');
  await page.close();
  page = await reopen(b_alias);
  assert.deepEqual(await views.eventually(async () => {
    const shown = await listed(page);
    return shown.length > 0 && shown;
  }, 'the folder listed'), four);
  await shot(page, 'folder-received-again-reopened');
  await page.close();
});

test('a stopped upload sent again shows stopped only until its file moves', async () => {
  // A slow cable to B, so that the file is on its way for seconds.
  await with_slow_cable(process.env.ZELK_NETNS_A, async () => {
    const big = path.join(work, 'send', 'moves-again.bin');
    views.make_file(big, 30 << 20, 22);
    const page = await views.open_page(browser, origin);
    views.relay_events(a, page);
    await open_peer(page, (await b.api('/who_am_i')).alias);
    const offer = views.upload_request(a.id, b.id, [big]);
    await a.api('/create_upload', offer);
    await page.waitForFunction((name) => {
      const shown = [...document.querySelectorAll('chat single-file')].find((file) =>
        file.querySelector('.file_name').textContent === name);
      return shown && !!shown.querySelector('.file_counters');
    }, { timeout: views.patience_ms }, 'moves-again.bin');
    await click_text(page, 'chat .single_file', 'moves-again.bin');
    await pick_choice(page, 'Stop');
    await page.waitForFunction((name) => {
      const shown = [...document.querySelectorAll('chat single-file')].find((file) =>
        file.querySelector('.file_name').textContent === name);
      return !!shown.querySelector('.stopped_note');
    }, { timeout: views.patience_ms }, 'moves-again.bin');
    await shot(page, 'upload-stopped-before-resend');
    // What the item shows from now on: the note, and the count that went.
    await page.evaluate(`(${function (name) {
      const shown = [...document.querySelectorAll('chat single-file')].find((file) =>
        file.querySelector('.file_name').textContent === name);
      const state = () => ({
        note: !!shown.querySelector('.stopped_note'),
        count: shown.querySelector('.file_counters') ? shown.querySelector('.file_counters').textContent.trim() : ''
      });
      window.zelk_test_states = [state()];
      new MutationObserver(() => window.zelk_test_states.push(state()))
        .observe(shown, { childList: true, subtree: true, characterData: true, attributes: true });
    }})(${JSON.stringify('moves-again.bin')})`);
    await click_text(page, 'chat .single_file', 'moves-again.bin');
    await pick_choice(page, 'Resend');
    await page.waitForFunction(files_complete, { timeout: views.patience_ms }, ['moves-again.bin']);
    await wait_whole(b, [big]);
    const states = await page.evaluate(() => window.zelk_test_states);
    const stopped_count = states[0].count;
    const moving = states.filter((state) => state.count !== '' && state.count !== stopped_count);
    assert.ok(moving.length > 0, 'the file was never seen on its way: ' + JSON.stringify(states));
    assert.deepEqual(moving.filter((state) => state.note), [], 'the note stayed while the file moved');
    await page.close();
  });
});
