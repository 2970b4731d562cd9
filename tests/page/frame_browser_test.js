// The page's frame in headless Chromium against a real device, through the HTTP
// fallback (no desktop bridge in a browser). Run by in_namespace.sh.
'use strict';

const { test, before, after } = require('node:test');
const assert = require('node:assert/strict');
const fs = require('fs');
const path = require('path');
const { start_all, open_page, page_value, screenshot_path, api_prefix } = require('./browser');
const { serve } = require('./static_server');

let all;
before(async () => { all = await start_all(); });
after(async () => { if (all) await all.stop(); });

const root = "angular.element(document.getElementById('mainbody')).injector().get('$rootScope')";
const service = (name) => "angular.element(document.getElementById('mainbody')).injector().get('" + name + "')";

// Whether the visible element in the middle of the window belongs to the selector.
function shown_at_centre(page, selector) {
  return page.evaluate((selector) => {
    const hit = document.elementFromPoint(window.innerWidth / 2, window.innerHeight / 2);
    return !!(hit && hit.closest(selector));
  }, selector);
}

test('the frame comes up over the loading screen, asks the device through the fallback and switches layouts at 700 px', async () => {
  const info = await all.device.api('/get_device_info', {});
  // The views' templates come with the page's scripts: none is fetched on its own.
  const fetched = [];
  const page = await open_page(all.browser, 700, 600, (page) => page.on('request', (request) => {
    if (/\.html$/.test(new URL(request.url()).pathname) && !request.url().endsWith('/index.html')) fetched.push(request.url());
  }));
  // The root's record holds the device's identity once its reply arrived.
  const device = await page_value(page, `(${root}.device || {}).id && ${root}.device`);
  assert.equal(device.id, all.device.id);
  assert.equal(device.alias, info.alias);
  assert.equal(device.hotspot_is_running, false, 'the record starts with every member');

  await page.waitForSelector('#large_layout', { timeout: 30000 });
  assert.equal(await page.$('#small_layout'), null);
  assert.equal(await shown_at_centre(page, '#loading_screen'), false, 'the views cover the loading screen');
  assert.equal(await page.evaluate(`${root}.page`), '');

  const device_posts = page.posts.filter((post) => post.path === '/get_device_info');
  assert.ok(device_posts.length >= 1);
  for (const post of device_posts) {
    assert.equal(post.method, 'POST');
    assert.match(post.type, /^text\/plain/);
    assert.deepEqual(JSON.parse(post.body), {});
  }
  await page_value(page, () => true);
  const peers_post = await (async () => {
    for (let i = 0; i < 300 && !page.posts.some((p) => p.path === '/get_recently_changed_devices'); ++i) {
      await new Promise((resolve) => setTimeout(resolve, 100));
    }
    return page.posts.find((p) => p.path === '/get_recently_changed_devices');
  })();
  assert.ok(peers_post, 'the peer list was asked for');
  assert.match(peers_post.type, /^text\/plain/);
  assert.deepEqual(JSON.parse(peers_post.body), { last_pull_devices: 0 });
  await page.screenshot({ path: screenshot_path('page_frame_large') });

  // One pixel narrower: the small layout, back at its start view.
  await page.evaluate(`${root}.$apply(() => ${root}.page = 'settings')`);
  await page.setViewport({ width: 699, height: 600 });
  await page.waitForSelector('#small_layout', { timeout: 30000 });
  await page_value(page, `${root}.page === ''`);
  assert.equal(await page.$('#large_layout'), null);
  assert.equal(await page.evaluate(`${root}.small_screen`), true);
  await page.screenshot({ path: screenshot_path('page_frame_small') });

  await page.setViewport({ width: 700, height: 600 });
  await page.waitForSelector('#large_layout', { timeout: 30000 });
  assert.equal(await page.$('#small_layout'), null);
  assert.deepEqual(page.errors, []);
  await page.waitForSelector('help2 li.slide');
  assert.deepEqual(fetched, []);
  await page.close();
});

test('the header and the empty list say only what applies: a network line with a Wi-Fi name, a hotspot hint where the device has one', async () => {
  const page = await open_page(all.browser, 900, 640);
  await page_value(page, () => document.querySelector('home devices-empty p') && document.querySelector('home .own_alias').textContent);
  const seen = () => page.evaluate(() => ({
    header: document.querySelector('home .profile').innerText.trim().replace(/\n+/g, '\n'),
    hints: Array.from(document.querySelectorAll('home devices-empty p')).map((p) => p.innerText.trim())
  }));
  const info = await all.device.api('/get_device_info', {});
  assert.equal(info.has_hotspot_feature, false, 'this device has no hotspot');
  const launch = '2. Launch Zelk on all your devices.';
  const hotspot = '3. Optionally create a hotspot on your device for faster transfers.';
  // The home's record as the device gave it, then with a network name, then as a device with a hotspot.
  const cases = [
    [{}, { header: info.alias, hints: ['1. Connect your devices to the same network, by cable or Wi-Fi.', launch] }],
    [{ ssid: 'Home Net' },
     { header: info.alias + '\nWi-Fi: Home Net', hints: ['1. Connect your devices to the same Wi-Fi network : Home Net', launch] }],
    [{ ssid: 'Home Net', has_hotspot_feature: true },
     { header: info.alias + '\nWi-Fi: Home Net',
       hints: ['1. Connect your devices to the same Wi-Fi network : Home Net', launch, hotspot] }]
  ];
  for (const [changes, expected] of cases) {
    await page.evaluate((changes) => {
      ['home', 'home profile'].forEach((selector) => {
        const scope = angular.element(document.querySelector(selector).firstElementChild).scope();
        scope.$apply(() => { Object.assign(scope.device, changes); });
      });
    }, changes);
    assert.deepEqual(await seen(), expected, JSON.stringify(changes));
    if (!changes.ssid) await page.screenshot({ path: screenshot_path('page_wired_header') });
  }
  await page.close();
});

test('an unanswered fallback request is sent again every second until one reply comes', async () => {
  let refuse = 0;
  const page = await open_page(all.browser, 800, 600, async (page) => {
    await page.setRequestInterception(true);
    page.on('request', (request) => {
      if (request.url().endsWith('/api/v1/get_device_info') && refuse > 0) {
        --refuse;
        request.abort();
      } else {
        request.continue();
      }
    });
  });
  // Once the page has settled (its start-up calls and the first update check are
  // answered), nothing asks again by itself: one call of our own is all that asks.
  await page_value(page, `(${root}.device || {}).id`);
  await new Promise((resolve) => setTimeout(resolve, 2000));
  const count = () => page.posts.filter((post) => post.path === '/get_device_info').length;
  const settled = count();
  refuse = 2;
  await page.evaluate(`window.__probe = ${root}.$new(); ${service('ZelkDevice')}.update(window.__probe)`);
  assert.equal(await page_value(page, "window.__probe.hasOwnProperty('device') && window.__probe.device.id"), all.device.id);
  assert.equal(refuse, 0);
  assert.equal(count() - settled, 3, 'two refused, the third answered');
  await new Promise((resolve) => setTimeout(resolve, 2500));
  assert.equal(count() - settled, 3, 'nothing more once answered');
  await page.close();
});

test('the stored language picks the table; one without a table gives way to English', async () => {
  const cases = [
    ['fr_FR', '_you_need_to_update_zelk_title'],
    ['xx_XX', 'You need to update Zelk'],
    [null, 'You need to update Zelk']
  ];
  for (const [stored, title] of cases) {
    const page = await open_page(all.browser, 800, 600, (page) => page.evaluateOnNewDocument((stored) => {
      if (stored) localStorage.setItem('NG_TRANSLATE_LANG_KEY', stored);
      else localStorage.removeItem('NG_TRANSLATE_LANG_KEY');
    }, stored));
    assert.equal(await page_value(page, `${root}.translations._you_need_to_update_zelk_title`), title, String(stored));
    if (!stored) assert.equal(await page.evaluate(() => localStorage.getItem('NG_TRANSLATE_LANG_KEY')), 'en_US');
    await page.close();
  }
});

test('the update check asks the online service only when it is set, and warns of a newer version', async () => {
  const own = (await all.device.api('/get_device_info', {})).app_version;
  const bump = own.split('.').map((part, i, parts) => (i === parts.length - 1 ? String(Number(part) + 1) : part)).join('.');
  const cases = [
    { url: undefined, offered: bump, asked: false, toast: false },
    { url: 'https://updates.example.invalid', offered: own, asked: true, toast: false },
    { url: 'https://updates.example.invalid', offered: bump, asked: true, toast: true }
  ];
  for (const c of cases) {
    const asked = [];
    const page = await open_page(all.browser, 800, 600, async (page) => {
      await page.evaluateOnNewDocument((url) => { if (url) window.zelk_service_url = url; }, c.url);
      await page.setRequestInterception(true);
      page.on('request', (request) => {
        if (!request.url().startsWith('https://')) return request.continue();
        asked.push({ url: request.url(), body: request.postData() });
        request.respond({ status: 200, contentType: 'application/json', headers: { 'Access-Control-Allow-Origin': '*' },
                          body: JSON.stringify({ app_version: c.offered }) });
      });
    });
    await page_value(page, `(${root}.device || {}).id`);
    if (c.asked) {
      await page_value(page, `${service('ZelkDevice')}.get().latest_app_version`);
      assert.equal(asked[0].url, 'https://updates.example.invalid/api/v1/check_updates');
      assert.deepEqual(Object.keys(JSON.parse(asked[0].body)), ['os']);
      if (c.toast) {
        const title = await page_value(page, () => (document.querySelector('.toast-title') || {}).textContent);
        assert.equal(title, 'You need to update Zelk');
      } else {
        assert.equal(await page.$('.toast'), null);
      }
    } else {
      // The first check runs a second after start; give it three.
      await new Promise((resolve) => setTimeout(resolve, 3000));
      assert.deepEqual(asked, []);
    }
    await page.close();
  }
});

test('hostile text in an alias is shown as text and runs nothing', async () => {
  const hostile = [
    '<img src=x onerror="window.__ran=1">',
    "{{constructor.constructor('window.__ran=2')()}}"
  ];
  const peer = (n) => 'a'.repeat(63) + String(n);
  for (let i = 0; i < hostile.length; ++i) {
    const reply = await all.device.api('/create_device', { id: peer(i), alias: hostile[i], sys_info: hostile[i] });
    assert.notEqual(reply.status, 'error', JSON.stringify(reply));
  }
  const page = await open_page(all.browser, 800, 600);
  await page_value(page, `${service('ZelkPeers')}.peerid_to_peer('${peer(1)}')`);
  // The peer list, our avatar, action sheet and toasts, each given the texts.
  await page.evaluate((hostile) => {
    const injector = angular.element(document.getElementById('mainbody')).injector();
    const $rootScope = injector.get('$rootScope');
    const scope = $rootScope.$new();
    scope.names = hostile;
    const avatars = injector.get('$compile')(
      '<div id="avatars"><letter-avatar ng-repeat="name in names" alias="name"></letter-avatar></div>')(scope);
    document.body.appendChild(avatars[0]);
    $rootScope.$apply(() => {
      injector.get('ZelkActionSheet').show([{ title: hostile[0] }, { id: 'x', text: hostile[1] }], () => {});
      hostile.forEach((text) => injector.get('ZelkUtils').toast('info', text, text, -1));
    });
  }, hostile);
  await page_value(page, () => document.querySelectorAll('.toast').length >= 2);
  const shown = await page.evaluate(() => document.body.innerText);
  for (const text of hostile) {
    assert.ok(shown.includes(text), 'shown literally: ' + text);
  }
  const avatars = await page.evaluate(() => Array.from(document.querySelectorAll('#avatars .letter_avatar')).map((e) => e.textContent));
  assert.deepEqual(avatars, ['<I', '{{']);
  assert.equal(await page.evaluate(() => window.__ran), undefined);
  assert.equal(await page.evaluate(() => document.querySelectorAll('img[src="x"]').length), 0);
  await page.screenshot({ path: screenshot_path('page_frame_hostile_text') });
  await page.close();
});

test('a peer\'s notification toasts under the peer\'s whole name, on one line cut with an ellipsis, and in its own words', async () => {
  const page = await open_page(all.browser, 800, 600);
  await page_value(page, `(${root}.device || {}).id`);
  // Toasts are recorded as asked for, and kept until clicked so that their look can be read.
  await page.evaluate(() => {
    const toaster = angular.element(document.getElementById('mainbody')).injector().get('toaster');
    const pop = toaster.pop;
    window.popped = [];
    toaster.pop = function (toast) {
      window.popped.push(Object.assign({}, toast));
      return pop.call(toaster, Object.assign({}, toast, { timeout: 0 }));
    };
  });
  const long_name = 'Küchenrechner im Wohnzimmer ünd Büro 😀 '.repeat(4).trim();
  const cases = [
    { event: { alias: long_name, title: 'Mail', description: '3 new' }, body: 'Mail 3 new', cut: true },
    { event: { alias: 'Kitchen', title: '', description: 'only a line' }, body: 'only a line', cut: false },
    { event: { alias: 'Desk', title: 'Calendar', description: '' }, body: 'Calendar', cut: false }
  ];
  for (const [i, c] of cases.entries()) {
    await page.evaluate((event) => {
      const $rootScope = angular.element(document.getElementById('mainbody')).injector().get('$rootScope');
      $rootScope.$broadcast('mirror_notification', Object.assign({ action: 'mirror_notification' }, event));
    }, c.event);
    await page_value(page, `document.querySelectorAll('.toast').length === ${i + 1}`);
    const popped = await page.evaluate((i) => window.popped[i], i);
    assert.deepEqual([popped.type, popped.title, popped.body, popped.timeout], ['warning', c.event.alias, c.body, 2000]);
    const look = await page.evaluate((alias) => {
      const toast = Array.from(document.querySelectorAll('.toast'))
        .find((shown) => shown.querySelector('.toast-title').textContent === alias);
      if (!toast) return null;
      const title = toast.querySelector('.toast-title');
      const box = toast.getBoundingClientRect();
      const line = title.getBoundingClientRect();
      const style = getComputedStyle(title);
      return {
        title: title.textContent,
        body: toast.querySelector('.toast-message').textContent.trim(),
        ellipsis: style.textOverflow === 'ellipsis' && style.whiteSpace === 'nowrap' && style.overflow === 'hidden',
        cut: title.scrollWidth > title.clientWidth,
        one_line: line.height < 2 * parseFloat(style.fontSize),
        inside: line.left >= box.left && line.right <= box.right && box.right <= window.innerWidth
      };
    }, c.event.alias);
    assert.deepEqual(look, { title: c.event.alias, body: c.body, ellipsis: true, cut: c.cut, one_line: true, inside: true },
                     c.event.alias);
  }
  await page.screenshot({ path: screenshot_path('page_frame_peer_toasts') });
  await page.close();
});

test('a page that cannot reach the program says so after a few tries, keeps trying, and recovers', async () => {
  const table = JSON.parse(fs.readFileSync(path.join(process.env.ZELK_PAGE_ROOT, 'www/resources/locale-en_US.json'), 'utf8'));
  const message = table._cannot_reach_program;
  assert.ok(message, 'the text is in the translation table');
  // Another port is another origin: the device refuses it (403).
  const elsewhere = await serve(process.env.ZELK_PAGE_ROOT, 0);
  const cases = [
    { name: 'origin refused', url: 'http://127.0.0.1:' + elsewhere.address().port + '/www/index.html', blocked: false },
    { name: 'no program answering', url: undefined, blocked: true }
  ];
  try {
    for (const c of cases) {
      let blocked = c.blocked;
      const page = await open_page(all.browser, 800, 600, async (page) => {
        await page.setRequestInterception(true);
        page.on('request', (request) => {
          if (blocked && request.url().startsWith(api_prefix)) request.abort('connectionrefused');
          else request.continue();
        });
      }, c.url);
      const shown = () => page.evaluate(() => {
        const line = document.querySelector('home .cannot_reach_program');
        return line ? line.textContent.trim() : null;
      });
      assert.equal(await page_value(page, () => {
        const line = document.querySelector('home .cannot_reach_program');
        return line && line.textContent.trim();
      }), message, c.name);
      const tries = page.posts.filter((post) => post.path === '/get_device_info').length;
      assert.ok(tries >= 3, c.name + ': a few tries first, not ' + tries);
      await page.screenshot({ path: screenshot_path('page_frame_unreachable_' + c.name.replace(/ /g, '_')) });
      // It keeps asking while it says so.
      await page_value(page, () => true);
      for (let i = 0; i < 100 && page.posts.filter((post) => post.path === '/get_device_info').length < tries + 2; ++i) {
        await new Promise((resolve) => setTimeout(resolve, 100));
      }
      assert.ok(page.posts.filter((post) => post.path === '/get_device_info').length >= tries + 2, c.name + ': keeps trying');
      assert.equal(await shown(), message, c.name);
      assert.equal(await page.evaluate(`(${root}.device || {}).alias || ''`), '', c.name + ': no name was ever answered');
      if (c.blocked) {
        // The program answers again: the line goes and the name comes.
        blocked = false;
        const alias = (await all.device.api('/get_device_info', {})).alias;
        assert.equal(await page_value(page, () => {
          const name = document.querySelector('home .own_alias');
          return !document.querySelector('home .cannot_reach_program') && name && name.textContent;
        }), alias, c.name);
      }
      assert.deepEqual(page.errors, [], c.name);
      await page.close();
    }
  } finally {
    elsewhere.close();
  }
});
