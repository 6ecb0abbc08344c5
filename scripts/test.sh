#!/usr/bin/env bash
# The one command that installs what the project needs, builds it and passes its tests:
#   scripts/test.sh              release build in build/, unit and integration tests
#   scripts/test.sh --sanitize   the same tests built with AddressSanitizer and UBSan in build-asan/
set -euo pipefail
cd "$(dirname "$0")/.."
./scripts/install-deps.sh
if [ "${1:-}" = "--sanitize" ]; then
  dir=build-asan
  ./scripts/build.sh "$dir" -DCMAKE_BUILD_TYPE=Debug -DAGENT_SANITIZE=ON -DAGENT_WERROR=ON
  export ASAN_OPTIONS=detect_leaks=1:abort_on_error=1
  export UBSAN_OPTIONS=print_stacktrace=1:halt_on_error=1
else
  dir=build
  ./scripts/build.sh "$dir" -DCMAKE_BUILD_TYPE=RelWithDebInfo -DAGENT_WERROR=ON
fi
ctest --test-dir "$dir" --output-on-failure -j "$(nproc)"
