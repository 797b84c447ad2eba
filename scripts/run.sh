#!/usr/bin/env bash
# Installs what is missing, builds the appliance and runs it from the
# repository root, where Web/ and Features/ are found. The data files it
# writes (federation_keys.json, auth.db, setup.token) stay out of git.
set -euo pipefail
cd "$(dirname "$0")/.."
./scripts/install-deps.sh
cmake -S . -B build -DCMAKE_BUILD_TYPE=RelWithDebInfo
cmake --build build -j"$(nproc)" --target quorvel-appliance
exec ./build/quorvel-appliance "$@"
