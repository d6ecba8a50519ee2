#!/usr/bin/env bash
# Builds the Debian package from the Release tree in build/ (scripts/build.sh first, which
# compiles only what changed) with CPack, and checks it with lintian: any error or warning
# that packaging/debian/lintian-overrides does not explain fails. Prints the package's path.
set -euo pipefail
cd "$(dirname "$0")/.."

./scripts/build.sh >&2
rm -f build/package/quarrywind-server_*.deb
(cd build && cpack --config CPackConfig.cmake >&2)
deb=$(ls build/package/quarrywind-server_*.deb)

echo "package: lintian $deb" >&2
lintian --fail-on error,warning "$deb" >&2
echo "$deb"
