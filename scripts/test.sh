#!/usr/bin/env bash
# Installs what is missing, builds everything and runs every test three times:
# a plain build with warnings as errors, one under AddressSanitizer and
# UndefinedBehaviorSanitizer, one under ThreadSanitizer.
# QUORVEL_TEST_SUITES picks some of them, e.g. QUORVEL_TEST_SUITES=plain.
set -euo pipefail
cd "$(dirname "$0")/.."
root=$PWD
./scripts/install-test-deps.sh

jobs=$(nproc)
suites=${QUORVEL_TEST_SUITES:-plain asan tsan}

run_suite() {
  local name=$1 dir=$2
  shift 2
  echo "=== ${name}: configure and build in ${dir} ==="
  cmake -S . -B "$dir" -DCMAKE_BUILD_TYPE=RelWithDebInfo -DQUORVEL_BUILD_TESTS=ON "$@"
  cmake --build "$dir" -j"$jobs"
  echo "=== ${name}: tests ==="
  local start=$SECONDS
  (cd "$dir" && ctest --output-on-failure -j"$jobs")
  echo "=== ${name}: passed in $((SECONDS - start)) s ==="
}

for suite in $suites; do
  case $suite in
    plain)
      run_suite plain build -DQUORVEL_WERROR=ON -DQUORVEL_SANITIZE= -DQUORVEL_BUILD_BENCHMARKS=ON ;;
    asan)
      ASAN_OPTIONS=detect_leaks=1:abort_on_error=1 UBSAN_OPTIONS=print_stacktrace=1:halt_on_error=1 \
        run_suite "ASan+UBSan" build-asan -DQUORVEL_SANITIZE=address,undefined -DQUORVEL_BUILD_BENCHMARKS=OFF ;;
    tsan)
      TSAN_OPTIONS="suppressions=${root}/scripts/sanitizers/tsan.supp halt_on_error=1" \
        run_suite TSan build-tsan -DQUORVEL_SANITIZE=thread -DQUORVEL_BUILD_BENCHMARKS=OFF ;;
    *)
      echo "unknown test suite: $suite" >&2
      exit 2 ;;
  esac
done
