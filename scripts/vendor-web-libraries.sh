#!/usr/bin/env bash
# Copies the operator pages' chart library (uPlot, from npm at the version
# the lock file names) into Web/, with its licence, so that the pages load
# nothing from elsewhere. Installs it again only when the lock file changed.
set -euo pipefail
here="$(cd "$(dirname "$0")" && pwd)"
libraries="$here/web-libraries"
target="$(cd "$here/.." && pwd)/Web/Pages/assets/vendor/uplot"

if ! cmp -s "$libraries/package-lock.json" "$libraries/node_modules/.installed-lock.json"; then
  echo "Installing the operator pages' npm packages"
  (cd "$libraries" && npm ci --no-audit --no-fund --loglevel=error)
  cp "$libraries/package-lock.json" "$libraries/node_modules/.installed-lock.json"
fi
mkdir -p "$target"
for file in dist/uPlot.esm.js dist/uPlot.min.css LICENSE; do
  cp "$libraries/node_modules/uplot/$file" "$target/"
done
