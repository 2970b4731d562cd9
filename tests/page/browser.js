// What the page's browser tests stand on: a real headless device, the page served by
// a static server on this machine's loopback, and headless Chromium driven by
// puppeteer-core. Run inside a network namespace of the test's own
// (in_namespace.sh): the device's discovery and the browser reach nothing else.
'use strict';

const { spawn } = require('child_process');
const fs = require('fs');
const os = require('os');
const path = require('path');
const puppeteer = require('puppeteer-core');
const { serve } = require('./static_server');

const page_root = process.env.ZELK_PAGE_ROOT;
const headless_device = process.env.ZELK_HEADLESS;
const output_dir = process.env.ZELK_SCREENSHOTS || os.tmpdir();
const chromium = process.env.ZELK_CHROMIUM || '/usr/bin/chromium';
const page_port = 8080;
const origin = 'http://127.0.0.1:' + page_port;
const start_url = origin + '/www/index.html';
const api_prefix = 'http://127.0.0.1:45002/api/v1';

// Generous bounds for liveness, not for speed.
const patience = 30000;

// A headless device under a home folder of its own, allowing the test page's origin.
class Device {
  async start() {
    this.home = fs.mkdtempSync(path.join(os.tmpdir(), 'zelk-page-'));
    const env = Object.assign({}, process.env, {
      HOME: this.home, XDG_DATA_HOME: this.home + '/data', XDG_CACHE_HOME: this.home + '/cache',
      XDG_CONFIG_HOME: this.home + '/config', ZELK_ALLOWED_ORIGINS: origin
    });
    delete env.ZELK_SERVICE_URL;
    this.process = spawn(headless_device, [], { env, stdio: ['pipe', 'pipe', 'inherit'] });
    this.lines = [];
    this.waiters = [];
    let pending = '';
    this.process.stdout.on('data', (chunk) => {
      pending += chunk.toString('utf8');
      let end;
      while ((end = pending.indexOf('\n')) >= 0) {
        this.lines.push(pending.slice(0, end));
        pending = pending.slice(end + 1);
      }
      this.waiters = this.waiters.filter((waiter) => !waiter());
    });
    this.id = (await this.line('device_id ', 0)).slice('device_id '.length);
    return this.id;
  }

  // The first line from index on that starts with prefix.
  line(prefix, from) {
    return new Promise((resolve, reject) => {
      const timer = setTimeout(() => reject(new Error('no line ' + prefix)), patience);
      const look = () => {
        const found = this.lines.slice(from).find((line) => line.startsWith(prefix));
        if (found === undefined) return false;
        clearTimeout(timer);
        resolve(found);
        return true;
      };
      if (!look()) this.waiters.push(look);
    });
  }

  // The device's own API, as its page would call it; the parsed reply.
  async api(endpoint, body) {
    const from = this.lines.length;
    this.process.stdin.write('api ' + endpoint + ' ' + JSON.stringify(body) + '\n');
    const reply = (await this.line('reply ', from)).slice('reply '.length);
    return JSON.parse(reply);
  }

  stop() {
    if (this.process) this.process.kill('SIGKILL');
    if (this.home) fs.rmSync(this.home, { recursive: true, force: true });
  }
}

async function start_browser() {
  const profile = fs.mkdtempSync(path.join(os.tmpdir(), 'zelk-chromium-'));
  const browser = await puppeteer.launch({
    executablePath: chromium,
    headless: true,
    pipe: true,
    userDataDir: profile,
    args: ['--no-sandbox', '--disable-gpu', '--disable-background-networking', '--disable-component-update',
           '--disable-sync', '--no-first-run', '--disable-dev-shm-usage']
  });
  const close = browser.close.bind(browser);
  browser.close = async () => {
    await close();
    fs.rmSync(profile, { recursive: true, force: true });
  };
  return browser;
}

// Everything one test file needs; stop() ends it all.
async function start_all() {
  const server = await serve(page_root, page_port);
  const device = new Device();
  await device.start();
  const browser = await start_browser();
  return {
    server, device, browser,
    stop: async () => {
      await browser.close().catch(() => {});
      device.stop();
      server.close();
    }
  };
}

// A new tab of width × height whose posts to the device are recorded in page.posts
// ({path, type, body}) and whose script errors land in page.errors. The page comes
// from the test's static server unless url names another place.
async function open_page(browser, width, height, before_load, url = start_url) {
  const page = await browser.newPage();
  await page.setViewport({ width, height });
  page.posts = [];
  page.errors = [];
  page.on('pageerror', (error) => page.errors.push(String(error)));
  page.on('request', (request) => {
    if (!request.url().startsWith(api_prefix)) return;
    page.posts.push({ path: request.url().slice(api_prefix.length), method: request.method(),
                      type: request.headers()['content-type'], body: request.postData() });
  });
  if (before_load) await before_load(page);
  await page.goto(url, { waitUntil: 'load', timeout: patience });
  return page;
}

// The value of expression (evaluated in the page) once it is truthy.
async function page_value(page, expression) {
  const handle = await page.waitForFunction(expression, { timeout: patience, polling: 100 });
  return handle.jsonValue();
}

function screenshot_path(name) {
  return path.join(output_dir, name + '.png');
}

module.exports = { start_all, start_browser, open_page, page_value, screenshot_path, patience, origin, api_prefix };
