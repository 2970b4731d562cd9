// What the views' browser tests run the page against: two headless devices in a
// namespace pair of their own, the page served from a static server beside device
// A, and headless Chromium showing it.
//
// The test process itself runs inside A's namespace (in_namespace.sh), so that the
// static server, Chromium and device A share one loopback, and nothing of it
// reaches the machine's own network. Device B runs in the other namespace of the
// pair (ZELK_NETNS_B).
//
// The page gets a stand-in for the program's bridge object: its requests go to
// device A's local server as synchronous posts (so that callbacks run before
// request returns, as with the real bridge) and device A's page events, which the
// headless device prints, are handed to the page's to_ui handlers in order. The
// file picker of the stand-in hands its call to the test, which offers the chosen
// files the way the picker does ("/create_upload").
'use strict';

const { spawn } = require('child_process');
const fs = require('fs');
const path = require('path');
const crypto = require('crypto');


// Generous bounds for liveness, not for speed.
const patience_ms = 60000;

async function eventually(condition, what, poll_ms = 200) {
  const deadline = Date.now() + patience_ms;
  for (;;) {
    const value = await condition();
    if (value) return value;
    if (Date.now() > deadline) throw new Error('timed out waiting for ' + what);
    await new Promise((resolve) => setTimeout(resolve, poll_ms));
  }
}

// A fake desktop opener first on PATH: each start appends its arguments as one
// JSON line to a file, so that no test ever starts a real application.
function fake_opener(folder) {
  fs.mkdirSync(folder, { recursive: true });
  const log = path.join(folder, 'calls');
  const script = path.join(folder, 'xdg-open');
  fs.writeFileSync(script, '#!/bin/sh\n' + process.execPath +
    ' -e \'require("fs").appendFileSync(process.argv[1], JSON.stringify(process.argv.slice(2)) + "\\n")\' "' +
    log + '" "$@"\n', { mode: 0o755 });
  return {
    path: folder,
    calls: () => (fs.existsSync(log) ? fs.readFileSync(log, 'utf8').trim().split('\n').filter(Boolean).map(JSON.parse) : [])
  };
}

// One headless device: started in netns (or the current one), driven through its
// standard input, watched through its standard output.
class Device {
  constructor(name, home, netns, extra_env) {
    this.name = name;
    this.home = home;
    this.netns = netns;
    this.extra_env = extra_env || {};
    this.lines = [];
    this.waiters = [];
    this.on_event = null;
  }

  start() {
    fs.mkdirSync(this.home, { recursive: true });
    const env = Object.assign({}, process.env, {
      HOME: this.home,
      XDG_DATA_HOME: this.home + '/data',
      XDG_CACHE_HOME: this.home + '/cache',
      XDG_CONFIG_HOME: this.home + '/config'
    }, this.extra_env);
    // No online service, and no file manager on a bus: Show in folder takes the opener.
    delete env.ZELK_SERVICE_URL;
    delete env.DBUS_SESSION_BUS_ADDRESS;
    const program = process.env.ZELK_HEADLESS;
    this.process = this.netns
      ? spawn('ip', ['netns', 'exec', this.netns, program], { env, stdio: ['pipe', 'pipe', 'inherit'] })
      : spawn(program, [], { env, stdio: ['pipe', 'pipe', 'inherit'] });
    let pending = '';
    this.process.stdout.on('data', (data) => {
      pending += data.toString('utf8');
      let end;
      while ((end = pending.indexOf('\n')) !== -1) {
        const line = pending.slice(0, end);
        pending = pending.slice(end + 1);
        this.lines.push(line);
        if (line.startsWith('event ') && this.on_event) this.on_event(line.slice(6));
        this.waiters = this.waiters.filter((waiter) => !waiter(line));
      }
    });
    this.exited = new Promise((resolve) => this.process.on('exit', resolve));
    return this.wait_for_line('device_id ').then((line) => {
      this.id = line.slice(10);
      return this.id;
    });
  }

  wait_for_line(prefix) {
    const found = this.lines.find((line) => line.startsWith(prefix));
    if (found) return Promise.resolve(found);
    return this.wait_for_next_line(prefix);
  }

  wait_for_next_line(prefix) {
    return new Promise((resolve, reject) => {
      const timer = setTimeout(() => reject(new Error(this.name + ': no line ' + prefix)), patience_ms);
      this.waiters.push((line) => {
        if (!line.startsWith(prefix)) return false;
        clearTimeout(timer);
        resolve(line);
        return true;
      });
    });
  }

  // The reply of one command ("api <path> <body>" and the like), parsed when JSON.
  async command(text) {
    const reply = this.wait_for_next_line('reply ');
    this.process.stdin.write(text + '\n');
    const line = (await reply).slice(6);
    try { return JSON.parse(line); } catch (ignored) { return line; }
  }

  api(endpoint, body) {
    return this.command('api ' + endpoint + ' ' + JSON.stringify(body || {}));
  }

  // The page events seen so far with this action, parsed.
  events(action) {
    return this.lines.filter((line) => line.startsWith('event ')).map((line) => JSON.parse(line.slice(6)))
      .filter((event) => event.action === action);
  }

  // Ends the device at once (the end of a test: nothing of it is kept).
  kill() {
    if (this.process && this.process.exitCode === null) this.process.kill('SIGKILL');
  }

  // Ends the device as the program ends, so that its store is whole for the next start.
  async stop() {
    if (!this.process || this.process.exitCode !== null) return;
    this.process.kill('SIGTERM');
    const ended = await Promise.race([this.exited, new Promise((resolve) => setTimeout(() => resolve('late'), patience_ms))]);
    if (ended === 'late') this.process.kill('SIGKILL');
  }
}

// Makes a file of size bytes whose content depends on seed.
function make_file(file, size, seed) {
  fs.mkdirSync(path.dirname(file), { recursive: true });
  const block = Buffer.alloc(Math.min(size, 1 << 20));
  let state = seed + 1;
  for (let i = 0; i < block.length; i++) {
    state = (state * 1103515245 + 12345) >>> 0;
    block[i] = state >>> 24;
  }
  const out = fs.openSync(file, 'w');
  for (let done = 0; done < size; done += block.length) fs.writeSync(out, block, 0, Math.min(block.length, size - done));
  fs.closeSync(out);
}

function sha256_of_file(file) {
  return crypto.createHash('sha256').update(fs.readFileSync(file)).digest('hex');
}

// Every file under folder with this name.
function find_files(folder, name) {
  const found = [];
  const walk = (dir) => {
    for (const entry of fs.readdirSync(dir, { withFileTypes: true })) {
      const full = path.join(dir, entry.name);
      if (entry.isDirectory()) walk(full);
      else if (entry.name === name) found.push(full);
    }
  };
  if (fs.existsSync(folder)) walk(folder);
  return found;
}

// The upload request the file picker posts for files chosen for a peer.
function upload_request(sender, receiver, files) {
  return {
    id: crypto.randomBytes(32).toString('hex'),
    sender,
    receiver,
    files: files.map((file) => ({
      filename: path.basename(file),
      filesize: String(fs.statSync(file).size),
      fileurl: file,
      isDirectory: '0'
    }))
  };
}

// Installed in the page before its scripts run: the stand-in for the program's
// bridge object described at the top of this file.
function bridge_stand_in() {
  const handlers = [];
  window.zelk_test_picker_calls = [];
  window.zelk_test_folder_calls = 0;
  window.ZelkBridgeQtImpl = {
    from_ui2: (endpoint, body) => {
      const request = new XMLHttpRequest();
      request.open('POST', 'http://127.0.0.1:45002/api/v1' + endpoint, false);
      request.setRequestHeader('Content-Type', 'text/plain');
      request.send(JSON.stringify(body));
      return request.responseText;
    },
    to_ui: { connect: (handler) => handlers.push(handler) },
    show_file_picker: (parameters) => {
      window.zelk_test_picker_calls.push(parameters);
      if (window.zelk_test_pick) window.zelk_test_pick(parameters);
    },
    change_downloads_folder: () => { window.zelk_test_folder_calls += 1; }
  };
  window.zelk_test_emit = (text) => handlers.forEach((handler) => handler(JSON.parse(text)));
}

// The page of device A in a Chromium tab with the stand-in bridge (or, with
// fallback, none: requests then take the page's HTTP fallback).
async function open_page(browser, origin, options = {}) {
  const page = await browser.newPage();
  await page.setViewport({ width: options.width || 1100, height: options.height || 750 });
  page.on('pageerror', (error) => console.log('page error: ' + error.message));
  page.on('console', (message) => {
    if (message.type() === 'error') console.log('page console: ' + message.text());
  });
  if (!options.fallback) await page.evaluateOnNewDocument(bridge_stand_in);
  await page.goto(origin + '/www/index.html');
  await page.waitForFunction(() => window.angular && angular.element(document.body).injector() &&
    document.querySelector('home .own_alias') && document.querySelector('home .own_alias').textContent.length > 0,
  { timeout: patience_ms });
  return page;
}

// Hands device's page events to page's bridge handlers, in the order printed, for
// as long as the page is open.
function relay_events(device, page) {
  let chain = Promise.resolve();
  device.on_event = (text) => {
    chain = chain.then(() => page.evaluate((t) => window.zelk_test_emit && window.zelk_test_emit(t), text))
      .catch(() => {});
  };
}

module.exports = {
  patience_ms, eventually, fake_opener, Device, make_file, sha256_of_file, find_files,
  upload_request, open_page, relay_events
};
