#!/usr/bin/env bash
# Installs what building and running need (nothing of the tests), builds the
# appliance and runs it from the repository root, where Web/ and Features/
# are found. The data files it writes (federation_keys.json and its .lock,
# auth.db, session.key, setup.token) stay out of git.
set -euo pipefail
cd "$(dirname "$0")/.."
./scripts/install-deps.sh
cmake -S . -B build -DCMAKE_BUILD_TYPE=RelWithDebInfo -DQUORVEL_BUILD_TESTS=OFF -DQUORVEL_BUILD_BENCHMARKS=OFF
cmake --build build -j"$(nproc)" --target quorvel-appliance
exec ./build/quorvel-appliance "$@"
