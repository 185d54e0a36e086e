#!/usr/bin/env node
// The launcher script of the command-line package: runs the launcher of the platform package that
// npm installed beside it (nested under this package or at the top level of node_modules).
'use strict';
const { spawnSync } = require('child_process');
const path = require('path');

let root;
try {
  root = path.dirname(require.resolve('@velloro/cli-linux-x64/package.json'));
} catch (error) {
  process.stderr.write('velloro: the platform package @velloro/cli-linux-x64 is not installed\n');
  process.exit(1);
}
const run = spawnSync(path.join(root, 'bin', 'velloro'), process.argv.slice(2), { stdio: 'inherit' });
if (run.error) {
  process.stderr.write(`velloro: ${run.error.message}\n`);
  process.exit(1);
}
process.exit(run.status === null ? 1 : run.status);
