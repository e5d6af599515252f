#!/usr/bin/env bash
# The npm modules the desktop and setup-page tests use to drive the window over the DevTools
# protocol. puppeteer-core attaches to the program's own web engine: no browser is downloaded.
# axe-core audits the setup page's accessibility in that same engine.
# Only the tests need them: `scripts/setup test` runs this step, `scripts/setup run` does not.
# Idempotent: nothing is fetched when node_modules already matches the lock file.
set -euo pipefail
cd "$(dirname "$0")/../../tests/desktop"

if [ -f node_modules/.package-lock.json ] && [ node_modules/.package-lock.json -nt package-lock.json ] &&
  [ -d node_modules/puppeteer-core ] && [ -d node_modules/axe-core ]; then
  exit 0
fi

if ! command -v npm >/dev/null; then
  if [ "$(id -u)" -ne 0 ]; then
    echo "scripts/setup.d/desktop.sh: npm is missing; run 'scripts/setup test' as root to install it" >&2
    exit 1
  fi
  DEBIAN_FRONTEND=noninteractive apt-get install -y -qq --no-install-recommends npm
fi

PUPPETEER_SKIP_DOWNLOAD=1 npm ci --no-audit --no-fund --loglevel=error
