#!/usr/bin/env bash
# Builds the Debian package of strimlet (the program, the KDE desktop entry, the GNOME Shell
# extension, the README and the protocol schema) into build/:
#   package.sh    then: apt-get install ./build/strimlet_<version>_<arch>.deb
# It is `cpack -G DEB` in the build folder, after the Release build it packages.
set -euo pipefail
cd "$(dirname "$0")/.."
scripts/install_deps.sh --run
scripts/build.sh build -DCMAKE_BUILD_TYPE=RelWithDebInfo -DSTRIMLET_TESTS=OFF
echo "==> Making the Debian package (cpack -G DEB; dpkg-shlibdeps works out its dependencies)"
(cd build && cpack -G DEB) >build/package.log 2>&1 \
    || { cat build/package.log >&2; echo "error: cpack failed (its output above)" >&2; exit 1; }
package=$(sed -n 's/^CPack: - package: \(.*\.deb\) generated\.$/\1/p' build/package.log)
[ -n "$package" ] || { cat build/package.log >&2; echo "error: cpack named no package (its output above)" >&2; exit 1; }
echo "==> The package: $package"
