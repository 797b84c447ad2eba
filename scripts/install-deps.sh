#!/usr/bin/env bash
# Installs the Debian packages that building, packaging (help2man for the
# manual page) and running the appliance need, only what is missing, and
# copies the operator pages' chart library into Web/.
# scripts/install-test-deps.sh adds the test tools.
set -euo pipefail
source "$(dirname "$0")/apt-install.sh"

apt_install_missing \
  build-essential cmake pkg-config \
  libboost1.81-dev libboost-url1.81-dev \
  nlohmann-json3-dev libsqlite3-dev libssl-dev libzip-dev libcrypt-dev libicu-dev \
  openssl ca-certificates \
  help2man
# The machine's own Node.js and npm (20 or later) are kept; Debian's are only the fallback.
if ! command -v npm >/dev/null; then apt_install_missing nodejs npm; fi
"$(dirname "$0")/vendor-web-libraries.sh"
