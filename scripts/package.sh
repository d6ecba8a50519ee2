#!/usr/bin/env bash
# Builds the Debian package from the Release tree in build/ (or QW_BUILD_DIR; scripts/build.sh
# first, which compiles only what changed) with CPack, and checks it with lintian: any error or
# warning that packaging/debian/lintian-overrides does not explain fails. Prints the package's
# path.
set -euo pipefail
cd "$(dirname "$0")/.."

# A build tree records the source tree it was made for, and CPack installs from the paths it
# recorded: in a copy of the sources, a build tree copied along belongs to the original, so
# this copy gets a build tree of its own.
dir="${QW_BUILD_DIR:-build}"
if [[ -f "$dir/CMakeCache.txt" ]]; then
  home=$(sed -n 's/^CMAKE_HOME_DIRECTORY:INTERNAL=//p' "$dir/CMakeCache.txt")
  if [[ "$(realpath -m "$home")" != "$(pwd -P)" ]]; then
    echo "package: $dir/ was configured for $home; building in build-package/ instead" >&2
    dir=build-package
  fi
fi

QW_BUILD_DIR="$dir" ./scripts/build.sh >&2
rm -f "$dir"/package/quarrywind-server_*.deb
(cd "$dir" && cpack --config CPackConfig.cmake >&2)
deb=$(ls "$dir"/package/quarrywind-server_*.deb)

echo "package: lintian $deb" >&2
lintian --fail-on error,warning "$deb" >&2
echo "$deb"
