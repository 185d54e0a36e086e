// The Web service stand-in. Its supervisor (the launcher stand-in) starts it with WEB_TOKEN, WEB_LISTEN and
// WEB_PORT, reads {"port":N,"otherPort":M} from its first line of output and writes web-service-ready.json.
//
// It serves, on WEB_LISTEN:WEB_PORT (and the same on a second "other" port, for tests of foreign origins):
//   /, /index.html, /extensions   the Web UI: a demo page that uses the desktop bridge; with ?test=commands
//                                 a test page that runs the commands of its `calls` parameter (a JSON array
//                                 of [command, args]; ["__wait", {"ms": N}] pauses) and reports every answer
//                                 back. The token of the login URL sets a session cookie; without either the
//                                 answer is 401.
//                                 (and with `frames`=localhost,other the same calls from iframes of a foreign
//                                 origin: localhost on the same port, 127.0.0.1 on the other port; and
//                                 preview: a media path of the Web origin)
//                                 (and with `after` the windows it asks for and where it goes next)
//                                 with ?test=bench a page that times rounds of one command (for bench/)
//   /frame.html                   a page that runs its `calls` and reports like the test page (for iframes)
//   /media/...                    small media files for previews; /media/probe.svg reports when its script runs
//   /api/workspace-file/media, /api/workspace-file/download   ?path= files under STANDIN_WEB_FILES
//                                 (media ?path=frame.html: the frame page, at a preview path of the Web origin)
//   POST /api/test/report, GET /api/test/reports, GET /api/test/info   what pages reported, the ports
//   POST /api/test/signal?key=K, GET /api/test/signal?key=K   a flag a bench sets and its pages wait for
// Every request is logged as one JSON line to STANDIN_WEB_LOG (the token redacted).
'use strict';
const http = require('http');
const fs = require('fs');
const path = require('path');

const token = process.env.WEB_TOKEN || '';
const listen = process.env.WEB_LISTEN || '127.0.0.1';
const port = Number(process.env.WEB_PORT || 0);
const requestLog = process.env.STANDIN_WEB_LOG;
const reportLog = process.env.STANDIN_WEB_REPORTS;
const filesRoot = process.env.STANDIN_WEB_FILES;
const cookieName = 'velloro_standin_session';
const reports = [];
const signals = new Set();
const ports = { port: 0, otherPort: 0 };

// 1x1 PNG.
const png = Buffer.from(
  'iVBORw0KGgoAAAANSUhEUgAAAAEAAAABCAYAAAAfFcSJAAAADUlEQVR42mP8z8BQDwAEhQGAhKmMIQAAAABJRU5ErkJggg==', 'base64');
const svg = '<svg xmlns="http://www.w3.org/2000/svg" width="64" height="64"><circle cx="32" cy="32" r="30" fill="#48a"/></svg>';
const probe = '<svg xmlns="http://www.w3.org/2000/svg" width="64" height="64"><script>' +
  "fetch('/api/test/report',{method:'POST',headers:{'Content-Type':'application/json'}," +
  "body:JSON.stringify({event:'script-ran',page:location.pathname})});" +
  '</script><rect width="64" height="64" fill="#a84"/></svg>';
const media = {
  '/media/probe.svg': ['image/svg+xml', Buffer.from(probe)],
  '/media/sample.png': ['image/png', png],
  '/media/diagram.svg': ['image/svg+xml', Buffer.from(svg)],
  '/media/clip.mp4': ['video/mp4', Buffer.alloc(64)],
  '/role-avatars/agent': ['image/png', png],
};

function redacted(url) {
  return url.replace(/(token=)[^&#]*/gi, '$1[redacted]');
}

function log(req) {
  if (!requestLog) return;
  const line = JSON.stringify({
    method: req.method, url: redacted(req.url), host: req.headers.host || '',
    userAgent: req.headers['user-agent'] || '', referer: redacted(req.headers.referer || ''),
  });
  fs.appendFileSync(requestLog, line + '\n');
}

function authenticated(req, query) {
  if (token && query.get('token') === token) return 'token';
  const cookies = (req.headers.cookie || '').split(';').map((c) => c.trim());
  return token && cookies.includes(`${cookieName}=${token}`) ? 'cookie' : null;
}

function send(res, status, type, body, headers = {}) {
  res.writeHead(status, { 'Content-Type': type, 'Cache-Control': 'no-store', ...headers });
  res.end(body);
}

function readBody(req) {
  return new Promise((resolve) => {
    const chunks = [];
    let size = 0;
    req.on('data', (c) => { size += c.length; if (size <= 1 << 20) chunks.push(c); });
    req.on('end', () => resolve(Buffer.concat(chunks).toString('utf8')));
  });
}

// A file under STANDIN_WEB_FILES, never outside it.
function workspaceFile(query) {
  if (!filesRoot) return null;
  const root = fs.realpathSync(filesRoot);
  let target;
  try {
    target = fs.realpathSync(path.resolve(root, '.' + path.sep + (query.get('path') || '')));
  } catch {
    return null;
  }
  if (target !== root && !target.startsWith(root + path.sep)) return null;
  return fs.statSync(target).isFile() ? target : null;
}

const runnerScript = `
async function velloroRunCalls() {
  const params = new URLSearchParams(location.search);
  const calls = JSON.parse(params.get('calls') || '[]');
  const report = (entry) => fetch('/api/test/report', {
    method: 'POST', headers: { 'Content-Type': 'application/json' },
    body: JSON.stringify({ page: location.origin + location.pathname, label: params.get('label') || '', ...entry }),
  });
  await report({ event: 'loaded', bridge: !!window.__VELLORO_DESKTOP_SHELL__,
                 invoke: typeof window.__velloroInvoke, shell: typeof window.__velloroShell,
                 userAgent: navigator.userAgent, top: window.top === window });
  for (const [command, args] of calls) {
    // ["__wait", {"ms": N}] pauses the calls, for window states that the window manager applies later.
    if (command === '__wait') {
      await new Promise((resolve) => setTimeout(resolve, (args && args.ms) || 0));
      continue;
    }
    let entry;
    try {
      if (typeof window.__velloroInvoke !== 'function') throw new Error('no invoke function');
      const value = await window.__velloroInvoke(command, args || {});
      entry = { command, ok: true, value: value === undefined ? null : value };
    } catch (error) {
      entry = { command, ok: false, error: error instanceof Error ? error.message : String(error) };
    }
    document.getElementById('log').textContent += JSON.stringify(entry) + '\\n';
    await report(entry);
  }
  await report({ event: 'done' });
  if (window.top !== window) window.parent.postMessage('velloro-frame-done', '*');
}
// Frames that run the same calls from other origins: "localhost" (same port) and "other" (another port).
async function velloroAddFrames() {
  const params = new URLSearchParams(location.search);
  const hosts = (params.get('frames') || '').split(',').filter(Boolean);
  const info = hosts.length ? await (await fetch('/api/test/info')).json() : {};
  let left = hosts.length;
  const framesDone = new Promise((resolve) => {
    if (!left) resolve();
    window.addEventListener('message', (e) => { if (e.data === 'velloro-frame-done' && --left === 0) resolve(); });
    setTimeout(resolve, 10000);
  });
  for (const host of hosts) {
    const origins = { other: 'http://127.0.0.1:' + info.otherPort, localhost: 'http://localhost:' + location.port };
    const frame = document.createElement('iframe');
    const query = new URLSearchParams({ label: host, calls: params.get('calls') || '[]' });
    // "preview": the same page as a workspace file, shown at a media path of the Web origin.
    frame.src = host === 'preview' ? '/api/workspace-file/media?path=frame.html&' + query
                                   : origins[host] + '/frame.html?' + query;
    document.body.appendChild(frame);
  }
  await framesDone;
}
// Then what the page does next, from its "after" parameter: ["open", url] asks for a new window,
// ["go", url] navigates the page itself.
// A URL starting with "other:" names a path on the other port: a foreign site that answers offline.
async function velloroAfter() {
  const steps = JSON.parse(new URLSearchParams(location.search).get('after') || '[]');
  const info = steps.length ? await (await fetch('/api/test/info')).json() : {};
  for (let [step, url] of steps) {
    if (url.startsWith('other:')) url = 'http://127.0.0.1:' + info.otherPort + url.slice(6);
    if (step === 'open') window.open(url, '_blank');
    else if (step === 'go') location.assign(url);
  }
}
velloroRunCalls().then(velloroAddFrames).then(velloroAfter);
`;

// The bench page: `warm` untimed calls of `command` with `args`, then `rounds` rounds of `per` calls,
// each after the signal "<label>-<round>", then (with `run`) one run of that many calls after the signal
// "<label>-run". Every round reports the mean time per call of each group of 100 and the answers.
const benchScript = `
(async () => {
  const params = new URLSearchParams(location.search);
  const label = params.get('label') || '';
  const command = params.get('command') || 'ping';
  const args = JSON.parse(params.get('args') || '{}');
  const num = (key, fallback) => Number(params.get(key) || fallback);
  const warm = num('warm', 500), rounds = num('rounds', 5), per = num('per', 1000), run = num('run', 0);
  const report = (entry) => fetch('/api/test/report', {
    method: 'POST', headers: { 'Content-Type': 'application/json' }, body: JSON.stringify({ label, ...entry }),
  });
  const turn = async (key) => {
    for (;;) {
      const { set } = await (await fetch('/api/test/signal?key=' + encodeURIComponent(key))).json();
      if (set) return;
      await new Promise((resolve) => setTimeout(resolve, 20));
    }
  };
  const timed = async (calls) => {
    const answers = {}, groupMs = [];
    const started = performance.now();
    for (let done = 0; done < calls; done += 100) {
      const n = Math.min(100, calls - done), t = performance.now();
      for (let i = 0; i < n; ++i) {
        let key = 'ok';
        try { await window.__velloroInvoke(command, args); } catch (e) { key = String(e && e.message || e); }
        answers[key] = (answers[key] || 0) + 1;
      }
      groupMs.push((performance.now() - t) / n);
    }
    return { answers, groupMs, totalMs: performance.now() - started };
  };
  if (typeof window.__velloroInvoke !== 'function') return report({ event: 'failed', error: 'no invoke function' });
  await timed(warm);
  await report({ event: 'warm' });
  for (let round = 0; round < rounds; ++round) {
    await turn(label + '-' + round);
    await report({ event: 'round', round, command, ...(await timed(per)) });
  }
  if (run > 0) {
    await turn(label + '-run');
    await report({ event: 'run', command, ...(await timed(run)) });
  }
})();
`;

function benchPage() {
  return `<!doctype html><html><head><meta charset="utf-8"><title>Velloro bench page</title></head><body>
<h1>Command bench page</h1><script>${benchScript}</script></body></html>`;
}

function testPage(query) {
  const frame = query.get('frame');
  return `<!doctype html><html><head><meta charset="utf-8"><title>Velloro test page</title></head><body>
<h1>Command test page</h1>
${frame ? `<iframe id="frame" src="${frame.replace(/"/g, '&quot;')}" width="600" height="200"></iframe>` : ''}
<pre id="log"></pre>
<script>${runnerScript}</script></body></html>`;
}

function demoPage() {
  return `<!doctype html><html><head><meta charset="utf-8"><title>Velloro</title>
<style>
 body { font: 15px system-ui, sans-serif; margin: 0; background: #f6f7f9; color: #1d2330; }
 .topbar { height: 44px; background: #233047; color: #fff; display: flex; align-items: center; padding: 0 16px; }
 main { padding: 24px; display: grid; gap: 16px; grid-template-columns: repeat(auto-fill, minmax(300px, 1fr)); }
 section { background: #fff; border-radius: 8px; padding: 16px; box-shadow: 0 1px 3px rgba(0,0,0,.12); }
 h2 { font-size: 15px; margin: 0 0 8px; } code { font-size: 13px; } button { margin: 4px 4px 0 0; }
</style></head><body>
<div class="topbar" data-window-drag><strong>Velloro</strong>&nbsp;— sessions</div>
<main id="root">
 <section><h2>Desktop bridge</h2><div id="bridge">checking…</div></section>
 <section><h2>Zoom</h2><div id="zoom">–</div>
  <button onclick="zoomStep(-1)">−</button><button onclick="zoomStep(1)">+</button></section>
 <section><h2>Official app</h2><div id="codex">–</div><button onclick="openCodex()">Open Codex Desktop</button></section>
 <section><h2>Notifications</h2><div id="notifications">–</div>
  <button onclick="notify()">Send a notification</button></section>
 <section><h2>Media</h2>
  <a href="/media/sample.png">Image</a> · <a href="/media/diagram.svg" target="_blank">Diagram (new window)</a> ·
  <a href="/media/clip.mp4">Clip</a></section>
 <section><h2>Links</h2><a href="https://example.com/docs">Documentation (browser)</a></section>
 <section><h2>Fonts</h2><div id="fonts">–</div></section>
</main>
<script>
const show = (id, text) => { document.getElementById(id).textContent = text; };
const failed = (id) => (e) => show(id, 'unavailable: ' + (e && e.message || e));
show('bridge', window.__VELLORO_DESKTOP_SHELL__ ? 'running in the desktop shell' : 'running in a browser');
const zoom = window.__velloroZoom;
function zoomStep(d) { zoom && zoom.step(d).then((s) => show('zoom', s.percent + '%')).catch(failed('zoom')); }
if (zoom) { show('zoom', zoom.getState().percent + '%'); zoom.subscribe((s) => show('zoom', s.percent + '%')); }
const codex = window.__velloroCodexDesktop;
if (codex) codex.isInstalled().then((yes) => show('codex', yes ? 'installed' : 'not installed')).catch(failed('codex'));
function openCodex() { codex && codex.open().catch(failed('codex')); }
const notes = window.__velloroNotifications;
if (notes) notes.getState().then((s) => show('notifications', (s.enabled ? 'on' : 'off') + ', ' + s.mode)).catch(failed('notifications'));
function notify() { notes && notes.send({ title: 'Velloro', body: 'A session finished' }).catch(failed('notifications')); }
const fonts = window.__velloroFonts;
if (fonts) fonts.listFamilies().then((f) => show('fonts', f.length + ' families')).catch(failed('fonts'));
</script></body></html>`;
}

async function handle(req, res) {
  log(req);
  const url = new URL(req.url, 'http://service.invalid');
  const query = url.searchParams;
  const p = url.pathname;

  if (p === '/api/test/report' && req.method === 'POST') {
    const body = await readBody(req);
    let entry;
    try { entry = JSON.parse(body); } catch { entry = { unreadable: body }; }
    entry.origin = req.headers.origin || '';
    reports.push(entry);
    if (reportLog) fs.appendFileSync(reportLog, JSON.stringify(entry) + '\n');
    return send(res, 204, 'text/plain', '');
  }
  if (p === '/api/test/reports') return send(res, 200, 'application/json', JSON.stringify(reports));
  if (p === '/api/test/signal') {
    if (req.method === 'POST') signals.add(query.get('key'));
    return send(res, 200, 'application/json', JSON.stringify({ set: signals.has(query.get('key')) }));
  }
  if (p === '/api/test/info') return send(res, 200, 'application/json', JSON.stringify(ports));
  if (p === '/frame.html') return send(res, 200, 'text/html; charset=utf-8', testPage(new URLSearchParams()));

  if (media[p]) return send(res, 200, media[p][0], media[p][1]);

  const auth = authenticated(req, query);
  if (p === '/' || p === '/index.html' || p === '/extensions') {
    if (!auth) return send(res, 401, 'text/plain', 'Unauthorized');
    const headers = auth === 'token' ? { 'Set-Cookie': `${cookieName}=${token}; HttpOnly; SameSite=Strict; Path=/` } : {};
    const test = query.get('test');
    const page = test === 'commands' ? testPage(query) : test === 'bench' ? benchPage() : demoPage();
    return send(res, 200, 'text/html; charset=utf-8', page, headers);
  }
  if (p === '/api/workspace-file/media' || p === '/api/workspace-file/download') {
    if (!auth) return send(res, 401, 'text/plain', 'Unauthorized');
    if (query.get('path') === 'frame.html') return send(res, 200, 'text/html; charset=utf-8', testPage(new URLSearchParams()));
    const file = workspaceFile(query);
    if (!file) return send(res, 404, 'text/plain', 'Not found');
    const headers = p.endsWith('/download')
      ? { 'Content-Disposition': `attachment; filename="${path.basename(file).replace(/"/g, '')}"` } : {};
    return send(res, 200, 'application/octet-stream', fs.readFileSync(file), headers);
  }
  return send(res, 404, 'text/plain', 'Not found');
}

function serve(onPort, key) {
  return new Promise((resolve, reject) => {
    const server = http.createServer((req, res) => {
      handle(req, res).catch(() => { try { send(res, 500, 'text/plain', 'error'); } catch {} });
    });
    server.on('error', reject);
    server.listen(onPort, listen, () => { ports[key] = server.address().port; resolve(); });
  });
}

// The service lives as long as the supervisor that started it.
const parent = process.ppid;
setInterval(() => { if (process.ppid !== parent) process.exit(0); }, 250).unref();
process.on('SIGTERM', () => process.exit(0));

Promise.all([serve(port, 'port'), serve(0, 'otherPort')])
  .then(() => process.stdout.write(JSON.stringify(ports) + '\n'))
  .catch((e) => { process.stderr.write(`velloro web: ${e.message}\n`); process.exit(1); });
