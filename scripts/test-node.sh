#!/usr/bin/env bash
# Runs the Node module's tests (clients/node) against the native build of
# kavrel-client and kavrel-seal, building them when needed. Installs the
# module's development dependencies from its lock file.
set -euo pipefail
cd "$(dirname "$0")/.."
root=$PWD

cmake --preset native >/dev/null
cmake --build --preset native --target kavrel-client kavrel-seal
cd clients/node
npm ci --no-audit --no-fund
KAVREL_CLIENT=$root/build/native/cmd/kavrel-client/kavrel-client \
  KAVREL_SEAL=$root/build/native/cmd/kavrel-seal/kavrel-seal \
  npm test
