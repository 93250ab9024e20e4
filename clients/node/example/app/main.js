'use strict';
// Kavrel's main process in the demo: what an Electron app's main.js does to
// read a protected file, without Electron. KAVREL_PROTECTED names the file;
// what happened goes to the file KAVREL_REPORT (the launch gives Kavrel no
// terminal).
const kavrel = require(process.env.KAVREL_NODE_MODULE);
const asar = require(process.env.KAVREL_ASAR_MODULE);
const fs = require('node:fs');
const path = require('node:path');

// Plain Node cannot require from inside an archive; Electron can.
const { version } = JSON.parse(asar.extractFile(path.dirname(__filename), 'package.json'));

async function main() {
  const client = kavrel.createClient({
    clientPath: process.env.KAVREL_CLIENT_PATH,
    tokenPath: kavrel.tokenPathFromArgv(),
  });
  const payload = await client.readProtectedFile(process.env.KAVREL_PROTECTED);
  report(`Kavrel ${version} read its protected file: "${payload.toString('utf8')}"`);
}

function report(line) {
  fs.appendFileSync(process.env.KAVREL_REPORT, `${line}\n`);
}

main().catch((e) => {
  report(`Kavrel was refused: ${e.code}: ${e.message}`);
  process.exitCode = 1;
});
