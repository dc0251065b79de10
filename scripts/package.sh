#!/usr/bin/env bash
# Builds the Debian packages: a shared build for /usr with Debian's compiler flags, cut by
# cpack into libvelotrix-stun4, libvelotrix-stun-dev, velotrix-stun-tools and (when the
# windows are built) velotrix-stun-desktop, then checked with lintian (an error fails).
#
#   scripts/package.sh                 packages in build-deb/packages/
#   scripts/package.sh --install-check also installs them with apt-get, runs the installed
#                                      tools' --version, builds the codec example against
#                                      the installed -dev package, and removes them again
set -euo pipefail

root=$(cd "$(dirname "$0")/.." && pwd)
build=$root/build-deb
jobs=$(nproc 2>/dev/null || echo 2)
install_check=
case ${1:-} in
  --install-check) install_check=1 ;;
  "") ;;
  *) echo "usage: scripts/package.sh [--install-check]" >&2; exit 64 ;;
esac

"$root/scripts/setup.sh" dpkg-dev lintian
version=$(sed -n 's/^project(Velotrix_STUN VERSION \([0-9.]*\).*/\1/p' "$root/CMakeLists.txt")

# Debian's flags with all of its hardening (bind-now too); build type None leaves the
# optimisation to them, as a package build does. They go on the command line: CMake reads
# CXXFLAGS and LDFLAGS only when a build folder is first configured. dpkg-buildflags maps
# the folder it runs in out of the debug information, so it runs in the source folder.
cd "$root"
export DEB_BUILD_MAINT_OPTIONS=hardening=+all
cxxflags="$(dpkg-buildflags --get CXXFLAGS) $(dpkg-buildflags --get CPPFLAGS)"
ldflags=$(dpkg-buildflags --get LDFLAGS)
cmake -S "$root" -B "$build" -G Ninja -DCMAKE_BUILD_TYPE=None -DCMAKE_INSTALL_PREFIX=/usr \
    -DCMAKE_CXX_FLAGS="$cxxflags" -DCMAKE_EXE_LINKER_FLAGS="$ldflags" -DCMAKE_SHARED_LINKER_FLAGS="$ldflags" \
    -DBUILD_SHARED_LIBS=ON -DQEL_PACKAGE_DEB=ON -DQEL_WERROR=ON \
    -DQEL_BUILD_TESTS=OFF -DQEL_BUILD_BENCH=OFF -DQEL_BUILD_EXAMPLES=OFF >/dev/null
cmake --build "$build" -j "$jobs" >/dev/null
rm -rf "$build/packages"
(cd "$build" && cpack -G DEB >/dev/null)
debs=("$build"/packages/*.deb)
for deb in "${debs[@]}"; do
  printf '%s\n' "$(basename "$deb")"
  dpkg-deb -f "$deb" Depends | sed 's/^/    Depends: /'
done

echo "lintian:"
lintian --fail-on error --tag-display-limit 0 "${debs[@]}" | sed 's/^/    /'

if [ -n "$install_check" ]; then
  if [ "$(id -u)" -ne 0 ]; then SUDO=sudo; else SUDO=; fi
  names=()
  for deb in "${debs[@]}"; do names+=("$(dpkg-deb -f "$deb" Package)"); done
  trap '$SUDO apt-get remove -y -qq --purge "${names[@]}" >/dev/null' EXIT
  # apt-get resolves what dpkg-shlibdeps wrote in Depends from Debian's archive.
  $SUDO env DEBIAN_FRONTEND=noninteractive apt-get install -y -qq "${debs[@]}" | tail -n 3
  for tool in qelstun-server qelstun-client; do
    [ "$(/usr/bin/$tool --version)" = "$version" ] || { echo "installed $tool --version is not $version" >&2; exit 1; }
    echo "installed $tool --version: $version"
  done
  out=$(mktemp -d)
  cmake -S "$root/examples" -B "$out" -G Ninja >/dev/null
  cmake --build "$out" --target example_codec >/dev/null
  "$out/example_codec" | grep '^reflexive address: 192\.0\.2\.1:32853$' >/dev/null
  echo "codec example built against the installed libvelotrix-stun-dev: runs"
  rm -rf "$out"
fi
