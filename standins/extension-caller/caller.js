// The caller of `velloro-shell --extension-window`: serves the window's page on 127.0.0.1, starts the
// shell in that mode with the options line on its standard input, and speaks the protocol for a test.
//
//   node caller.js SHELL --position PATH [--width N] [--height N] [--path /page]
//
// Its standard output, one line each: "port N" once the page is served, "shell PID" once the shell was
// started, "ready" when the shell said so,
// and "exit N" (or "signal NAME") when the shell ended; the caller then exits with the same status.
// Closing its standard input closes the shell's. The shell's standard error passes through.
//
// The page reports to STANDIN_EXTENSION_LOG, one JSON line each: {"event":"loaded", href, api, supported}
// on every load, {"event":"mousedown", x, y} for each press (a page whose `dragOnPress` is set then
// calls startDragging), and {"event":"call", expr, value | error} for each expression queued with
// POST /calls (a JSON array of JavaScript expressions; promises are awaited), which it fetches every 50 ms.
// Every path is the page; POST /event logs a line.
'use strict';
const http = require('http');
const fs = require('fs');
const { spawn } = require('child_process');

const args = process.argv.slice(2);
const shellPath = args[0];
const option = (name, fallback) => {
  const i = args.indexOf(name);
  return i > 0 && i + 1 < args.length ? args[i + 1] : fallback;
};
const positionPath = option('--position', '');
const width = Number(option('--width', '320'));
const height = Number(option('--height', '240'));
const pagePath = option('--path', '/page');
const logPath = process.env.STANDIN_EXTENSION_LOG || '';

const log = (entry) => { if (logPath) fs.appendFileSync(logPath, JSON.stringify(entry) + '\n'); };

const page = `<!doctype html><html><head><meta charset="utf-8"><style>
html, body { margin: 0; width: 100%; height: 100%; background: transparent; }
#panel { position: absolute; left: 0; top: 0; width: 100px; height: 50px; background: rgb(40, 90, 200); }
</style></head><body><div id="panel"></div><script>
const report = (entry) => fetch('/event', { method: 'POST', body: JSON.stringify(entry) });
window.dragOnPress = false;
document.addEventListener('mousedown', (e) => {
  report({ event: 'mousedown', x: e.clientX, y: e.clientY });
  if (window.dragOnPress) window.velloroWindow.startDragging().catch((err) => report({ event: 'drag', error: String(err) }));
});
const api = window.velloroWindow;
report({ event: 'loaded', href: location.href, api: typeof api,
         supported: api ? api.clickThroughSupported : null,
         frozen: api ? Object.isFrozen(api) : null,
         enumerable: Object.keys(window).includes('velloroWindow') });
setInterval(async () => {
  let calls = [];
  try { calls = await (await fetch('/calls')).json(); } catch (e) { return; }
  for (const expr of calls) {
    try {
      const value = await (0, eval)(expr);
      report({ event: 'call', expr, value: value === undefined ? null : value });
    } catch (err) {
      report({ event: 'call', expr, error: String(err && err.message !== undefined ? err.message : err) });
    }
  }
}, 50);
</script></body></html>`;

let queued = [];
const server = http.createServer((req, res) => {
  let body = '';
  req.on('data', (chunk) => { body += chunk; });
  req.on('end', () => {
    const path = req.url.split('?')[0];
    if (req.method === 'POST' && path === '/event') {
      try { log(JSON.parse(body)); } catch (e) { log({ event: 'unreadable', body }); }
      res.writeHead(204, { Connection: 'close' });
      return res.end();
    }
    if (req.method === 'POST' && path === '/calls') {
      try { queued = queued.concat(JSON.parse(body)); } catch (e) { res.writeHead(400); return res.end(); }
      res.writeHead(204, { Connection: 'close' });
      return res.end();
    }
    if (path === '/calls') {
      const out = JSON.stringify(queued);
      queued = [];
      res.writeHead(200, { 'Content-Type': 'application/json', 'Cache-Control': 'no-store', Connection: 'close' });
      return res.end(out);
    }
    res.writeHead(200, { 'Content-Type': 'text/html; charset=utf-8', 'Cache-Control': 'no-store', Connection: 'close' });
    res.end(page);
  });
});

server.listen(0, '127.0.0.1', () => {
  const port = server.address().port;
  process.stdout.write(`port ${port}\n`);
  const child = spawn(shellPath, ['--extension-window'], { stdio: ['pipe', 'pipe', 'inherit'] });
  process.stdout.write(`shell ${child.pid}\n`);
  child.stdin.on('error', () => {});
  child.stdin.write(JSON.stringify({ url: `http://127.0.0.1:${port}${pagePath}`, width, height, positionPath }) + '\n');
  let pending = '';
  child.stdout.on('data', (chunk) => {
    pending += chunk.toString();
    let at;
    while ((at = pending.indexOf('\n')) >= 0) {
      const line = pending.slice(0, at);
      pending = pending.slice(at + 1);
      if (line === 'ready') process.stdout.write('ready\n');
      else log({ event: 'stdout', line });
    }
  });
  process.stdin.on('end', () => child.stdin.end());
  process.stdin.resume();
  child.on('exit', (code, signal) => {
    process.stdout.write(signal ? `signal ${signal}\n` : `exit ${code}\n`);
    server.close();
    process.exit(signal ? 128 : code);
  });
});
