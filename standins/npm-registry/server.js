// A loopback npm registry: serves the packuments and tarballs of the .tgz files (made with `npm pack`)
// in a folder, as npm's own registry would, so that real npm installs from it.
//
//   node server.js --packages DIR [--log FILE] [--hide NAME@VERSION] [--no-tarball NAME@VERSION]
//                  [--missing NAME] [--stall NAME | NAME@VERSION]
//
// It listens on 127.0.0.1 at a free port and prints {"port":N} on its first line of output.
//   --hide NAME@VERSION        the version is left out of the package's listing (npm: ETARGET)
//   --no-tarball NAME@VERSION  the version is listed, but its tarball answers 404 (npm: E404)
//   --missing NAME             the package is unknown (npm: E404)
//   --stall NAME               requests for the package are accepted and never answered
//   --stall NAME@VERSION       the same for the tarball of that version only
// Each option may be given several times. Every request is appended to the log as one JSON line.
'use strict';
const crypto = require('crypto');
const fs = require('fs');
const http = require('http');
const path = require('path');
const zlib = require('zlib');

const options = { hide: new Set(), noTarball: new Set(), missing: new Set(), stall: new Set() };
let packagesDir = null;
let logFile = null;
for (let i = 2; i < process.argv.length; i += 2) {
  const [flag, value] = [process.argv[i], process.argv[i + 1]];
  if (flag === '--packages') packagesDir = value;
  else if (flag === '--log') logFile = value;
  else if (flag === '--hide') options.hide.add(value);
  else if (flag === '--no-tarball') options.noTarball.add(value);
  else if (flag === '--missing') options.missing.add(value);
  else if (flag === '--stall') options.stall.add(value);
  else {
    process.stderr.write(`npm-registry: unknown option ${flag}\n`);
    process.exit(2);
  }
}
if (!packagesDir) {
  process.stderr.write('npm-registry: --packages DIR is required\n');
  process.exit(2);
}

// package/package.json of a gzipped tar.
function manifestOf(tarball) {
  const tar = zlib.gunzipSync(fs.readFileSync(tarball));
  for (let offset = 0; offset + 512 <= tar.length;) {
    const header = tar.subarray(offset, offset + 512);
    if (header.every((b) => b === 0)) break;
    const field = (start, length) => header.subarray(start, start + length).toString('utf8').replace(/\0.*$/s, '');
    const name = [field(345, 155), field(0, 100)].filter(Boolean).join('/');
    const size = parseInt(field(124, 12).trim() || '0', 8);
    offset += 512;
    if (name === 'package/package.json') return JSON.parse(tar.subarray(offset, offset + size).toString('utf8'));
    offset += Math.ceil(size / 512) * 512;
  }
  throw new Error(`${tarball} holds no package/package.json`);
}

// name -> version -> { manifest, file }
function scan() {
  const packages = new Map();
  for (const entry of fs.readdirSync(packagesDir)) {
    if (!entry.endsWith('.tgz')) continue;
    const file = path.join(packagesDir, entry);
    const manifest = manifestOf(file);
    if (!packages.has(manifest.name)) packages.set(manifest.name, new Map());
    packages.get(manifest.name).set(manifest.version, { manifest, file });
  }
  return packages;
}

function compareVersions(a, b) {
  const pa = a.split(/[.+-]/).map(Number), pb = b.split(/[.+-]/).map(Number);
  for (let i = 0; i < 3; i++) if (pa[i] !== pb[i]) return pa[i] - pb[i];
  return 0;
}

function tarballPath(name, version) {
  return `/${name}/-/${name.split('/').pop()}-${version}.tgz`;
}

function log(entry) {
  if (logFile) fs.appendFileSync(logFile, JSON.stringify(entry) + '\n');
}

const server = http.createServer((req, res) => {
  const url = new URL(req.url, 'http://127.0.0.1');
  const requested = decodeURIComponent(url.pathname.slice(1));
  log({ method: req.method, path: url.pathname });
  const send = (status, body, type = 'application/json') => {
    res.writeHead(status, { 'content-type': type, 'content-length': Buffer.byteLength(body) });
    res.end(body);
  };
  const notFound = () => send(404, JSON.stringify({ error: 'Not found' }));
  const packages = scan();
  const base = `http://127.0.0.1:${server.address().port}`;

  const tarball = requested.match(/^(.+)\/-\/[^/]+-(\d[^/]*)\.tgz$/);
  const name = tarball ? tarball[1] : requested;
  if (options.stall.has(name) || (tarball && options.stall.has(`${name}@${tarball[2]}`))) return;  // never answered
  if (options.missing.has(name) || !packages.has(name)) return notFound();
  const versions = packages.get(name);

  if (tarball) {
    const version = tarball[2];
    if (options.noTarball.has(`${name}@${version}`) || !versions.has(version)) return notFound();
    const bytes = fs.readFileSync(versions.get(version).file);
    res.writeHead(200, { 'content-type': 'application/octet-stream', 'content-length': bytes.length });
    return res.end(bytes);
  }

  const listed = [...versions.keys()].filter((v) => !options.hide.has(`${name}@${v}`)).sort(compareVersions);
  const packument = { name, 'dist-tags': {}, versions: {} };
  if (listed.length) packument['dist-tags'].latest = listed[listed.length - 1];
  for (const version of listed) {
    const { manifest, file } = versions.get(version);
    const bytes = fs.readFileSync(file);
    packument.versions[version] = {
      ...manifest,
      _id: `${name}@${version}`,
      dist: {
        tarball: base + tarballPath(name, version),
        shasum: crypto.createHash('sha1').update(bytes).digest('hex'),
        integrity: 'sha512-' + crypto.createHash('sha512').update(bytes).digest('base64'),
      },
    };
  }
  send(200, JSON.stringify(packument));
});

server.listen(0, '127.0.0.1', () => {
  process.stdout.write(JSON.stringify({ port: server.address().port }) + '\n');
});
process.on('SIGTERM', () => process.exit(0));
