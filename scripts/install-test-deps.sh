#!/usr/bin/env bash
# Installs what building and running need, then the test tools on top: the
# test frameworks, the bcrypt and browser the tests compare against, the
# C# compiler and runtime for the bridge scripts, libfaketime, the
# benchmarks' wrk and nginx, HAProxy and nginx's stream module as the load
# balancers in front of the PROXY protocol tests, the package and unit
# checkers (lintian, and devscripts for hardening-check), etcd for the
# cluster tests, and the browser tests' npm packages.
set -euo pipefail
cd "$(dirname "$0")"
./install-deps.sh
source ./apt-install.sh

packages=(
  libgtest-dev libgmock-dev
  python3 python3-bcrypt
  libfaketime
  mono-mcs mono-runtime
  chromium
  wrk nginx-light
  haproxy libnginx-mod-stream
  prometheus
  dpkg-dev systemd lintian devscripts
  etcd-server etcd-client
)
apt_install_missing "${packages[@]}"

# The browser tests' npm packages, again only when the lock file changed.
# playwright-core drives the chromium installed above and downloads no browser.
browser_tests="$(cd .. && pwd)/tests/browser"
if ! cmp -s "$browser_tests/package-lock.json" "$browser_tests/node_modules/.installed-lock.json"; then
  echo "Installing the browser tests' npm packages"
  (cd "$browser_tests" && npm ci --no-audit --no-fund --loglevel=error)
  cp "$browser_tests/package-lock.json" "$browser_tests/node_modules/.installed-lock.json"
fi
