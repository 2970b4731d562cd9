// The page's pure functions and its two list services, run under Node without a
// browser: quorlin_globals.js is run with a module stand-in that records what
// the script registers, and each part is then made with stand-ins for what it uses.
'use strict';

const { test } = require('node:test');
const assert = require('node:assert/strict');
const fs = require('fs');
const path = require('path');

function load_globals() {
  const parts = {};
  const record = (kind) => (name, made) => { parts[kind + ':' + name] = made; return module_stub; };
  const module_stub = {
    constant: record('constant'), value: record('value'), filter: record('filter'),
    directive: record('directive'), factory: record('factory'), config: () => module_stub, run: () => module_stub
  };
  const angular = {
    extend: (target, ...sources) => Object.assign(target, ...sources),
    isObject: (value) => value !== null && typeof value === 'object',
    identity: (value) => value
  };
  // Run in this realm, so that its arrays and objects compare with ours.
  const code = fs.readFileSync(path.join(__dirname, '../../www/scripts/quorlin_globals.js'), 'utf8');
  new Function('quorlin_app', 'angular', 'window', code)(module_stub, angular, {});
  // A part is a function or an array of dependency names ending with the function.
  const make = (key, ...dependencies) => {
    const made = parts[key];
    assert.ok(made, key + ' is registered');
    return (Array.isArray(made) ? made[made.length - 1] : made)(...dependencies);
  };
  return { parts, make };
}

// $timeout stand-in: callbacks wait until run() and come back with their delays.
function fake_timeout() {
  const queue = [];
  const $timeout = (fn, delay, invoke_apply) => { queue.push({ fn, delay: delay || 0, invoke_apply }); };
  $timeout.queue = queue;
  $timeout.run_due = (delay) => {
    const due = queue.filter((item) => item.delay === delay);
    for (const item of due) queue.splice(queue.indexOf(item), 1);
    due.forEach((item) => item.fn());
    return due.length;
  };
  return $timeout;
}

const { make } = load_globals();

test('bytes', () => {
  const bytes = make('filter:bytes');
  const cases = [
    [[0], '-'], [['no number'], '-'], [[''], '-'], [[Infinity], '-'], [[NaN], '-'],
    [[1023], '1023.0 bytes'], [[1024], '1.0 kB'], [[1000000], '976.6 kB'], [[1536, 2], '1.50 kB'],
    [['1048576'], '1.0 MB'], [[Math.pow(1024, 5) * 3], '3.0 PB'],
    // Past the last unit and below one byte the count still names a unit.
    [[Math.pow(1024, 6)], '1024.0 PB'], [[0.5], '0.5 bytes']
  ];
  for (const [args, expected] of cases) assert.equal(bytes(...args), expected, JSON.stringify(args));
});

test('basename', () => {
  const basename = make('filter:basename');
  const cases = [
    ['/home/ann/report.pdf', 'report.pdf'], ['C:\\Users\\ann\\photo.jpg', 'photo.jpg'], ['folder/', ''],
    ['plain.txt', 'plain.txt'], [undefined, ''], [null, ''], ['a/b\\c', 'c'], ['odd\nline/name', 'name']
  ];
  for (const [value, expected] of cases) assert.equal(basename(value), expected, JSON.stringify(value));
});

test('newer_version_found', () => {
  const utils = make('factory:ZelkUtils', fake_timeout(), {}, {});
  const cases = [
    ['4.0.150', '4.0.151', true], ['4.0.150', '4.1', false], ['4.0', '4.1', true], ['4.0.150', '', false],
    ['', '4.0.151', false], [undefined, '4.0.151', false], ['4.0.150.1', '4.0.150.2', false],
    ['4.0.150', '4.0.150', false], ['4.1.0', '4.0.9', false], ['4.0.9', '4.0.10', true], ['3.9', '10.0', true]
  ];
  for (const [installed, required, expected] of cases) {
    assert.equal(utils.newer_version_found(installed, required), expected, installed + ' against ' + required);
  }
});

function peers_service(bridge, $timeout = fake_timeout(), device = { id: 'me', alias: 'Mine' }) {
  return make('factory:ZelkPeers', $timeout, bridge, { get: () => device });
}

test('peer order', () => {
  const peers = peers_service({});
  const peer = (id, fields) => Object.assign({ id, alias: id, unread: '0', ip: '', date_last_message: '', date_updated: '0' }, fields);
  // Each case: two peers, the one expected first, and why.
  const cases = [
    [peer('two', { unread: '2' }), peer('ten', { unread: '10' }), 'ten', 'unread counts compare as numbers'],
    [peer('off', {}), peer('on', { ip: '10.0.0.2' }), 'on', 'connected before not connected'],
    [peer('old', { date_last_message: '1000' }), peer('new', { date_last_message: '2000' }), 'new', 'later message first'],
    [peer('late', { date_last_message: '5' }), peer('empty', { date_last_message: '' }), 'late', 'empty message time counts 0'],
    [peer('b', { date_updated: '20000' }), peer('a', { date_updated: '29999' }), 'a', 'same 10 s step: alias decides'],
    [peer('a', { date_updated: '19999' }), peer('b', { date_updated: '20000' }), 'b', 'later 10 s step first'],
    [peer('off', { unread: '1' }), peer('on', { ip: '10.0.0.2' }), 'off', 'unread before connected']
  ];
  for (const [x, y, first, why] of cases) {
    for (const pair of [[x, y], [y, x]]) {
      const data = { [pair[0].id]: pair[0], [pair[1].id]: pair[1] };
      const merged = peers.merge_peers([], {}, pair);
      assert.equal(merged.all_peer_ids[0], first, why);
      assert.deepEqual(Object.keys(merged.data_peers).sort(), Object.keys(data).sort());
    }
  }
});

test('update_peers merges replies, keeps selection and never drops a peer', () => {
  const replies = [
    { last_pull_devices: '100', devices: [{ id: 'p1', alias: 'Kitchen', unread: '0', ip: '' }, { id: 'p2', alias: 'Attic', unread: '0', ip: '' }] },
    { last_pull_devices: '200', devices: [{ id: 'p1', alias: 'Kitchen 2', unread: '3', ip: '10.0.0.2' }] }
  ];
  const sent = [];
  const bridge = { request: (p, body, callback) => { sent.push([p, body]); callback(replies.shift()); } };
  const $timeout = fake_timeout();
  const peers = peers_service(bridge, $timeout);
  const scope = {};
  peers.update_peers(scope);
  $timeout.run_due(0);
  assert.deepEqual(sent[0], ['/get_recently_changed_devices', { last_pull_devices: 0 }]);
  assert.deepEqual(scope.all_peer_ids, ['p2', 'p1']);
  assert.equal(peers.peerid_to_peer('p2').alias, 'Attic');
  scope.data_peers.p1.selected = true;

  peers.update_peers(scope);
  $timeout.run_due(0);
  assert.deepEqual(sent[1], ['/get_recently_changed_devices', { last_pull_devices: '100' }]);
  assert.equal(scope.last_pull_devices, '200');
  assert.deepEqual(scope.all_peer_ids, ['p1', 'p2'], 'p2 stays listed; p1 now has unread chats');
  assert.equal(scope.data_peers.p1.alias, 'Kitchen 2');
  assert.equal(scope.data_peers.p1.selected, true, 'the selection survives the new record');
  assert.deepEqual(peers.peerid_to_peer('me'), { alias: 'Mine', id: 'me' });
  assert.equal(peers.peerid_to_peer('unknown'), undefined);
  // Answered at once: the re-attempts a second later send nothing more.
  while ($timeout.run_due(1000));
  assert.equal(sent.length, 2);
});

test('a view keeps its own lists and device record, never the root\'s', () => {
  const $timeout = fake_timeout();
  const bridge = {
    request: (p, body, callback) => callback(p === '/get_device_info'
      ? { id: 'me', alias: 'Desk', os: 'linux' }
      : { last_pull_devices: '1', devices: [{ id: 'p9', alias: 'New', unread: '0', ip: '' }] })
  };
  const device = make('factory:ZelkDevice', $timeout, bridge, { newer_version_found: () => false });
  const peers = peers_service(bridge, $timeout, device.get());
  const root = { device: { alias: 'root copy' }, all_peer_ids: ['p0'], data_peers: { p0: { id: 'p0' } }, last_pull_devices: '50' };
  const view = Object.create(root);
  device.update(view);
  peers.update_peers(view);
  $timeout.run_due(0);
  assert.equal(root.device.alias, 'root copy');
  assert.deepEqual(root.all_peer_ids, ['p0']);
  assert.equal(view.device.alias, 'Desk');
  assert.equal(view.device.hotspot_is_running, false, 'the record starts with every member');
  assert.deepEqual(view.all_peer_ids, ['p9']);
});

test('the fallback asks every second until one reply comes', () => {
  const $timeout = fake_timeout();
  const pending = [];
  const bridge = { request: (p, body, callback) => pending.push(callback) };
  const device = make('factory:ZelkDevice', $timeout, bridge, { newer_version_found: () => false });
  const scope = {};
  device.update(scope);
  assert.equal(pending.length, 1);
  $timeout.run_due(1000);
  $timeout.run_due(1000);
  assert.equal(pending.length, 3, 'unanswered: one more request a second');
  pending[1]({ id: 'me', alias: 'Desk', app_version: '1.2.3' });
  $timeout.run_due(0);
  assert.equal(scope.device.alias, 'Desk');
  while ($timeout.run_due(1000));
  assert.equal(pending.length, 3, 'answered: no further request');
  pending[2]({ id: 'me', alias: 'Later' });
  $timeout.run_due(0);
  assert.equal(scope.device.alias, 'Later', 'a late reply is merged as well');
  device.set_latest_app_version('1.2.4');
  assert.equal(device.get().newer_version_found, false, 'the stand-in decides');
});

// A stand-in element for directives' link functions: records its attributes and
// handlers, and lets a test send it key presses.
function fake_element() {
  const handlers = {};
  const node = { clicks: 0, click() { this.clicks += 1; } };
  return {
    node,
    attributes: {},
    0: node,
    attr(name, value) { this.attributes[name] = value; },
    on(event, handler) { handlers[event] = handler; },
    key(fields) {
      const event = Object.assign({ target: node, prevented: false, preventDefault() { this.prevented = true; } }, fields);
      handlers.keydown(event);
      return event;
    }
  };
}

function link_of(name) {
  return make('directive:' + name).link;
}

test('ng-enter: Enter alone runs the expression; Shift+Enter keeps its new line', () => {
  const cases = [
    [{ which: 13, keyCode: 13 }, true],
    [{ which: 13, keyCode: 13, shiftKey: true }, false],
    [{ which: 13, keyCode: 13, ctrlKey: true }, true],
    [{ which: 65, keyCode: 65 }, false]
  ];
  for (const [key, runs] of cases) {
    const element = fake_element();
    let evaluated = 0;
    const scope = { $apply: (fn) => fn(), $eval: (expression) => { assert.equal(expression, 'send()'); evaluated += 1; } };
    link_of('ngEnter')(scope, element, { ngEnter: 'send()' });
    const event = element.key(key);
    assert.equal(evaluated, runs ? 1 : 0, JSON.stringify(key));
    assert.equal(event.prevented, runs, 'default kept: ' + JSON.stringify(key));
  }
});

test('pressable: Tab reaches it, Enter and Space press it, other keys and inner elements do not', () => {
  const cases = [
    [{ which: 13 }, true], [{ which: 32 }, true], [{ which: 9 }, false], [{ which: 65 }, false],
    [{ which: 13, target: {} }, false]
  ];
  for (const [key, presses] of cases) {
    const element = fake_element();
    link_of('pressable')({}, element, {});
    const event = element.key(key);
    assert.equal(element.node.clicks, presses ? 1 : 0, JSON.stringify(key));
    assert.equal(event.prevented, presses);
    assert.deepEqual(element.attributes, { role: 'button', tabindex: '0' });
  }
  const own = fake_element();
  link_of('pressable')({}, own, { role: 'link', tabindex: '-1' });
  assert.deepEqual(own.attributes, {}, 'a role and tab index of its own stay');
});

test('every text key the templates and scripts name is in the English table', () => {
  const www = path.join(__dirname, '../../www');
  const table = JSON.parse(fs.readFileSync(path.join(www, 'resources/locale-en_US.json'), 'utf8'));
  const sources = [];
  const walk = (dir) => fs.readdirSync(dir, { withFileTypes: true }).forEach((entry) => {
    const full = path.join(dir, entry.name);
    if (entry.isDirectory()) walk(full);
    else if (/\.(html|js)$/.test(entry.name)) sources.push(full);
  });
  walk(path.join(www, 'scripts'));
  const used = new Set();
  for (const file of sources) {
    const text = fs.readFileSync(file, 'utf8');
    for (const match of text.matchAll(/'(_[a-z0-9_]+)'/g)) used.add(match[1]);
  }
  assert.ok(used.has('_reset') && used.has('_back'), 'keys found');
  const missing = [...used].filter((key) => !Object.prototype.hasOwnProperty.call(table, key));
  assert.deepEqual(missing, []);
});

test('a view runs one peer pull at a time; calls while it runs make one more pull after it', () => {
  // Each case: a bridge that answers at once (the desktop bridge) or later (the
  // fallback), and how the test answers the requests it holds.
  const cases = [
    { name: 'answered at once', later: false },
    { name: 'answered later', later: true }
  ];
  for (const c of cases) {
    const held = [];
    const sent = [];
    const reply = (n) => ({ last_pull_devices: String(n), devices: [{ id: 'p' + n, alias: 'Peer ' + n, unread: '0', ip: '' }] });
    const bridge = {
      request: (p, body, callback) => {
        sent.push(body);
        if (c.later) held.push(callback);
        else callback(reply(sent.length));
      }
    };
    const $timeout = fake_timeout();
    const peers = peers_service(bridge, $timeout);
    const scope = {};
    const answer = () => { while (held.length) held.shift()(reply(sent.length)); };

    for (let i = 0; i < 200; ++i) peers.update_peers(scope);
    assert.equal(sent.length, 1, c.name + ': a burst while the pull runs sends nothing more yet');
    answer();
    $timeout.run_due(0);
    assert.equal(sent.length, 2, c.name + ': the burst becomes one more pull once the lists are in place');
    assert.deepEqual(sent[1], { last_pull_devices: '1' }, c.name + ': the next pull follows the first reply');
    assert.deepEqual(scope.all_peer_ids, ['p1']);
    answer();
    $timeout.run_due(0);
    while ($timeout.run_due(1000));
    assert.equal(sent.length, 2, c.name + ': nothing more once both are answered');
    assert.deepEqual(scope.all_peer_ids.sort(), ['p1', 'p2'], c.name + ': the second reply merges onto the first');

    // Idle again: the next call pulls at once; another view pulls on its own.
    const other = {};
    peers.update_peers(scope);
    peers.update_peers(other);
    assert.equal(sent.length, 4, c.name);
    answer();
    $timeout.run_due(0);
  }
});

test('a pull ends on any reply, and a destroyed view makes no further pull', () => {
  const sent = [];
  let next_reply = 'not an object';
  const bridge = { request: (p, body, callback) => { sent.push(body); callback(next_reply); } };
  const $timeout = fake_timeout();
  const peers = peers_service(bridge, $timeout);
  const scope = {};
  peers.update_peers(scope);
  $timeout.run_due(0);
  peers.update_peers(scope);
  assert.equal(sent.length, 2, 'a reply that is no object ends the pull too');
  $timeout.run_due(0);

  next_reply = { last_pull_devices: '5', devices: [] };
  peers.update_peers(scope);
  peers.update_peers(scope);
  assert.equal(sent.length, 3, 'the second call waits for the pull that runs');
  scope.$$destroyed = true;
  $timeout.run_due(0);
  $timeout.run_due(0);
  assert.equal(sent.length, 3, 'the view is gone: its waiting pull is dropped');
});

test('the fallback says it cannot reach the program after a few failed tries, and an answer clears it', () => {
  const outcomes = [];
  const $http = { post: () => ({ then: (ok, failed) => outcomes.push({ ok, failed }) }) };
  const root = {};
  const bridge = make('factory:ZelkBridge', {}, $http, root);
  assert.equal(bridge.is_desktop, false);
  const real_now = Date.now;
  let now = 1000000;
  Date.now = () => now;
  try {
    const fail = () => { bridge.request('/get_device_info', {}, () => {}); outcomes.pop().failed({ status: -1 }); };
    // The start-up requests that fail together are not a few tries yet.
    for (let i = 0; i < 5; ++i) fail();
    assert.notEqual(root.cannot_reach_program, true, 'failures in one moment');
    now += 1000;
    fail();
    assert.notEqual(root.cannot_reach_program, true, 'one second of failures');
    now += 1000;
    fail();
    assert.equal(root.cannot_reach_program, true, 'two seconds of failed tries');

    let answered = null;
    bridge.request('/get_device_info', {}, (reply) => { answered = reply; });
    outcomes.pop().ok({ data: '{"id": "me"}' });
    assert.deepEqual(answered, { id: 'me' });
    assert.equal(root.cannot_reach_program, false, 'an answer clears it');
    // A new run of failures starts its count again.
    fail();
    now += 5000;
    fail();
    assert.equal(root.cannot_reach_program, false, 'two failures are not a few');
    fail();
    assert.equal(root.cannot_reach_program, true);
  } finally {
    Date.now = real_now;
  }
});

test('native events reach handlers on the next turn; a quiet handler asks for no update cycle', () => {
  const $timeout = fake_timeout();
  const utils = make('factory:ZelkUtils', $timeout, {}, {});
  const listeners = {};
  const scope = { $on: (name, listener) => { listeners[name] = listener; } };
  const seen = [];
  utils.on_native(scope, 'new_chat', (event) => seen.push(['loud', event.n]));
  utils.on_native(scope, 'peers_updated', (event) => seen.push(['quiet', event.n]), { digest: false });
  listeners.new_chat({}, { n: 1 });
  listeners.peers_updated({}, { n: 2 });
  assert.deepEqual(seen, [], 'nothing runs inside the delivery');
  assert.deepEqual($timeout.queue.map((item) => item.invoke_apply !== false), [true, false]);
  $timeout.run_due(0);
  assert.deepEqual(seen, [['loud', 1], ['quiet', 2]]);
});
