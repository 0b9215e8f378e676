#!/usr/bin/env bash
# Builds strimlet and runs every test: unit tests, end-to-end tests on a private virtual
# desktop, the Wayland tests on private headless sway, KWin and GNOME Shell sessions, the unit
# tests again under AddressSanitizer+UBSan and ThreadSanitizer and once more built with clang
# and LLVM's C++ library, and a short replay of every fuzz target over its saved corpus.
# Options: --unit (unit tests only, one build), --no-sanitizers.
set -euo pipefail
cd "$(dirname "$0")/.."

unit_only=0; sanitizers=1
for arg in "$@"; do
    case "$arg" in
        --unit) unit_only=1 ;;
        --no-sanitizers) sanitizers=0 ;;
        *) echo "usage: $0 [--unit] [--no-sanitizers]" >&2; exit 2 ;;
    esac
done

scripts/install_deps.sh --test
# Formatting first: it takes seconds, and a build is not worth waiting for when it fails.
scripts/check_format.sh
# The schema tools (ajv, json-schema-to-typescript, typescript) at the versions the lockfile
# pins; again only when the lockfile changed since the last install.
if [ $unit_only -eq 0 ] && ! cmp -s tests/schema/package-lock.json tests/schema/node_modules/.installed-lock 2>/dev/null; then
    echo "==> Installing the schema test tools from npm (tests/schema)"
    npm ci --prefix tests/schema --no-audit --no-fund >/dev/null \
        || { echo "error: npm ci in tests/schema failed; is the npm registry reachable? (npm's message above)" >&2; exit 1; }
    cp tests/schema/package-lock.json tests/schema/node_modules/.installed-lock
fi
scripts/build.sh build -DCMAKE_BUILD_TYPE=RelWithDebInfo -DSTRIMLET_TESTS=ON

status=0
run_ctest() {  # run_ctest DIR LABEL WHAT
    echo "==> Running $3"
    if ! ctest --test-dir "$1" -L "$2" --output-on-failure -j2; then
        echo "error: $3 failed (details above)" >&2
        status=1
    fi
}

run_ctest build unit "unit tests"
if [ $unit_only -eq 0 ]; then
    run_ctest build e2e "end-to-end tests"
    run_ctest build package "the Debian package test (cpack, unpacked into a throw-away root)"
    run_ctest build report "the report page tests (headless Chromium)"
    run_ctest build "^wayland$" "Wayland tests on a headless sway"
    run_ctest build wayland-desktops "Wayland tests on headless KWin and GNOME Shell"
fi
if [ $sanitizers -eq 1 ] && [ $unit_only -eq 0 ]; then
    scripts/build.sh build-asan -DCMAKE_BUILD_TYPE=Debug -DSTRIMLET_SANITIZE=address,undefined
    ASAN_OPTIONS=detect_leaks=1 run_ctest build-asan unit "unit tests under AddressSanitizer and UBSan"
    scripts/build.sh build-tsan -DCMAKE_BUILD_TYPE=Debug -DSTRIMLET_SANITIZE=thread
    TSAN_OPTIONS=halt_on_error=1 run_ctest build-tsan unit "unit tests under ThreadSanitizer"
fi
if [ $unit_only -eq 0 ]; then
    # Apple systems have LLVM's C++ library, not GNU's: code only libstdc++ accepts fails here
    # first. Debian's GoogleTest links only with libstdc++, so it is built from its sources;
    # the shared runtimes are linked, as the static link is tuned for GNU's library.
    CC=clang CXX=clang++ scripts/build.sh build-libcxx -DCMAKE_BUILD_TYPE=Debug \
        -DCMAKE_CXX_FLAGS=-stdlib=libc++ -DSTRIMLET_STATIC_RUNTIME=OFF \
        -DSTRIMLET_GTEST_SOURCE_DIR=/usr/src/googletest
    run_ctest build-libcxx unit "unit tests built with LLVM's C++ library"
fi
if [ $unit_only -eq 0 ]; then
    echo "==> Replaying the fuzz targets over their saved corpora"
    scripts/fuzz.sh --replay || { echo "error: a fuzz target failed (details above)" >&2; status=1; }
fi
[ $status -eq 0 ] && echo "==> All tests passed" || echo "==> Some tests failed" >&2
exit $status
