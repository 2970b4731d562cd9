// How many peer-list pulls a burst of chat events costs the page, in headless
// Chromium against one real device that knows 202 peers. Every pull answers with
// the whole list, so each view runs one pull at a time and merges the requests
// that come meanwhile into one more; the hidden pending-files layer pulls only
// while it is shown. The second test prints the time a burst of 200 real chats
// takes to show (a figure to read, not asserted).
//
// Runs inside a namespace of its own (in_namespace.sh) with Chromium, the page's
// resource tree (ZELK_PAGE_ROOT) and the headless device (ZELK_HEADLESS).
'use strict';

const views = require('./views_devices');
const { test, before, after } = require('node:test');
const assert = require('node:assert/strict');
const crypto = require('crypto');
const fs = require('fs');
const os = require('os');
const path = require('path');
const { serve } = require('./static_server');
const { start_browser } = require('./browser');

const work = fs.mkdtempSync(path.join(os.tmpdir(), 'zelk-pulls-'));
const peer_count = 202;
const peer_ids = Array.from({ length: peer_count }, (_, i) => crypto.createHash('sha256').update('peer ' + i).digest('hex'));
let server, origin, browser, device;

before(async () => {
  server = await serve(process.env.ZELK_PAGE_ROOT, 0);
  origin = 'http://127.0.0.1:' + server.address().port;
  device = new views.Device('A', path.join(work, 'a'), null, { ZELK_ALLOWED_ORIGINS: origin });
  await device.start();
  for (let i = 0; i < peer_count; ++i) {
    const reply = await device.api('/create_device', { id: peer_ids[i], alias: 'Peer ' + i, sys_info: 'linux' });
    assert.notEqual(reply.status, 'error', JSON.stringify(reply));
  }
  browser = await start_browser();
});

after(async () => {
  if (browser) await browser.close();
  if (device) device.kill();
  if (server) server.close();
  fs.rmSync(work, { recursive: true, force: true });
});

// A chat from peer i to the device, stored as the device stores a peer's chat.
function chat_from(i, text) {
  return device.api('/create_chat', { id: crypto.randomUUID(), sender: peer_ids[i], receiver: device.id, type: 'text', data: text });
}

// Counts the page's peer-list pulls in window.zelk_test_pulls.
function count_pulls(page) {
  return page.evaluate(() => {
    const impl = window.ZelkBridgeQtImpl;
    const send = impl.from_ui2;
    window.zelk_test_pulls = 0;
    impl.from_ui2 = (endpoint, body) => {
      if (endpoint === '/get_recently_changed_devices') window.zelk_test_pulls += 1;
      return send(endpoint, body);
    };
  });
}

// Waits until the view's rows hold text and the view has no pull running.
function settled(page, view, text) {
  return page.waitForFunction((view, text) => {
    const element = document.querySelector(view);
    const pull = element && angular.element(element).scope().$$peer_pull;
    return pull && !pull.running &&
      [...element.querySelectorAll('tr.devicesection')].some((row) => row.textContent.includes(text));
  }, { timeout: views.patience_ms, polling: 50 }, view, text);
}

// Hands count "new_chat" events to the page at once, as a burst from the core does.
function burst(page, count) {
  return page.evaluate((count) => {
    for (let i = 0; i < count; ++i) window.zelk_test_emit(JSON.stringify({ action: 'new_chat', info: {} }));
  }, count);
}

test('a burst of chat events makes one more pull per shown view, and none in the hidden pending-files layer', async () => {
  const page = await views.open_page(browser, origin);
  await settled(page, 'home', 'Peer ' + (peer_count - 1));
  await count_pulls(page);

  await chat_from(7, 'first marker');
  await burst(page, 200);
  await settled(page, 'home', 'first marker');
  assert.equal(await page.evaluate(() => window.zelk_test_pulls), 2, 'the first event\'s pull and one for the rest');
  assert.equal(await page.evaluate(() => angular.element(document.querySelector('pending-files-to-send')).scope().all_peer_ids.length), 0,
    'the hidden layer never pulled');

  // Shown, the layer pulls once, and then follows the events like the home view.
  await page.evaluate(() => {
    const root = angular.element(document.getElementById('mainbody')).injector().get('$rootScope');
    root.$apply(() => { root.page = 'pending_files'; });
  });
  await settled(page, 'pending-files-to-send', 'first marker');
  assert.equal(await page.evaluate(() => window.zelk_test_pulls), 3);
  await chat_from(9, 'second marker');
  await burst(page, 200);
  await settled(page, 'home', 'second marker');
  await settled(page, 'pending-files-to-send', 'second marker');
  assert.equal(await page.evaluate(() => window.zelk_test_pulls), 7, 'two more for each of the two views');
  await page.close();
});

test('200 chats from 200 peers: pulls made and time until the last one shows (printed)', async () => {
  const page = await views.open_page(browser, origin);
  await settled(page, 'home', 'Peer ' + (peer_count - 1));
  await count_pulls(page);
  views.relay_events(device, page);
  const started = Date.now();
  for (let i = 0; i < 200; ++i) await chat_from(i, 'burst chat ' + i);
  const stored = Date.now();
  await settled(page, 'home', 'burst chat 199');
  const shown = Date.now();
  const pulls = await page.evaluate(() => window.zelk_test_pulls);
  console.log(`peer pulls: ${pulls} for 200 chats among ${peer_count} peers; the last chat showed ` +
              `${shown - stored} ms after it was stored (${shown - started} ms after the first chat)`);
  assert.ok(pulls >= 1);
  device.on_event = null;
  await page.close();
});
