#!/usr/bin/env bash
# Installs what is missing, builds and runs the test suites: the plain build
# with warnings as errors runs every test; the builds under AddressSanitizer
# with UndefinedBehaviorSanitizer and under ThreadSanitizer run the tests
# labelled "sanitize" (every unit test and the end-to-end cases whose work
# meets across threads; tests/CMakeLists.txt names them and why).
# QUORVEL_TEST_SUITES picks some of them, e.g. QUORVEL_TEST_SUITES=plain.
set -euo pipefail
cd "$(dirname "$0")/.."
root=$PWD
./scripts/install-test-deps.sh

jobs=$(nproc)
suites=${QUORVEL_TEST_SUITES:-plain asan tsan}
times=()

# run_suite NAME BUILD_DIR CTEST_ARGS CMAKE_ARGS...
run_suite() {
  local name=$1 dir=$2 ctest_args=$3
  shift 3
  echo "=== ${name}: configure and build in ${dir} ==="
  local start=$SECONDS
  cmake -S . -B "$dir" -DCMAKE_BUILD_TYPE=RelWithDebInfo -DQUORVEL_BUILD_TESTS=ON "$@"
  cmake --build "$dir" -j"$jobs"
  local built=$((SECONDS - start))
  echo "=== ${name}: built in ${built} s; tests ==="
  start=$SECONDS
  # shellcheck disable=SC2086 # ctest_args is a list of words
  (cd "$dir" && ctest --output-on-failure -j"$jobs" $ctest_args)
  local tested=$((SECONDS - start))
  echo "=== ${name}: passed; built in ${built} s, tests in ${tested} s ==="
  times+=("${name}: build ${built} s, tests ${tested} s")
}

# The sanitizer builds take -O1, which the sanitizers' authors advise and which
# builds in two thirds of the time of -O2, and line tables (-g1) for their
# reports instead of full debug information.
sanitizer_flags=(-DQUORVEL_BUILD_BENCHMARKS=OFF -DQUORVEL_BROWSER_TESTS=OFF
                 "-DCMAKE_CXX_FLAGS_RELWITHDEBINFO=-O1 -g1 -DNDEBUG")

for suite in $suites; do
  case $suite in
    plain)
      run_suite plain build "" -DQUORVEL_WERROR=ON -DQUORVEL_SANITIZE= -DQUORVEL_BUILD_BENCHMARKS=ON \
        -DQUORVEL_BROWSER_TESTS=ON ;;
    asan)
      ASAN_OPTIONS=detect_leaks=1:abort_on_error=1 UBSAN_OPTIONS=print_stacktrace=1:halt_on_error=1 \
        run_suite "ASan+UBSan" build-asan "-L sanitize" -DQUORVEL_SANITIZE=address,undefined "${sanitizer_flags[@]}" ;;
    tsan)
      TSAN_OPTIONS="suppressions=${root}/scripts/sanitizers/tsan.supp halt_on_error=1" \
        run_suite TSan build-tsan "-L sanitize" -DQUORVEL_SANITIZE=thread "${sanitizer_flags[@]}" ;;
    *)
      echo "unknown test suite: $suite" >&2
      exit 2 ;;
  esac
done

echo "=== times on ${jobs} cores ==="
printf '%s\n' "${times[@]}"
