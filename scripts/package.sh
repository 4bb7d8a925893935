#!/usr/bin/env bash
# Builds the Debian packages quillmark and quillmark-sim with dpkg-buildpackage and checks them
# with lintian. The source is staged in BUILD/package/quillmark-VERSION (the files git tracks or
# would track, so that uncommitted work is packaged too), because dpkg-buildpackage writes its
# results beside the source tree; the .deb files end up in BUILD/package.
set -euo pipefail
build=${1:-build}
cd "$(dirname "$0")/.."

version=$(dpkg-parsechangelog -S Version)
out="$build/package"
stage="$out/quillmark-$version"
rm -rf "$out"
mkdir -p "$stage"
git ls-files -z --cached --others --exclude-standard |
  while IFS= read -r -d '' file; do [[ -e "$file" ]] && printf '%s\0' "$file"; done |
  tar --null -T - -cf - | tar -xf - -C "$stage"

jobs=$(nproc)
echo "Building the Debian packages of $version"
(cd "$stage" && DEB_BUILD_OPTIONS="parallel=$jobs ${DEB_BUILD_OPTIONS:-}" \
  dpkg-buildpackage -b -us -uc) >"$out/build.log" 2>&1 || {
  tail -n 40 "$out/build.log"
  echo "package: dpkg-buildpackage failed; the whole log is $out/build.log" >&2
  exit 1
}

changes=("$out"/quillmark_"$version"_*.changes)
echo "== lintian (errors fail the build) =="
lintian --fail-on error --display-info --pedantic "${changes[0]}" | tee "$out/lintian.log"
[[ -s "$out/lintian.log" ]] || echo "lintian: no tags"
for deb in "$out"/quillmark_*.deb "$out"/quillmark-sim_*.deb; do
  echo "== $(basename "$deb") =="
  dpkg-deb -c "$deb"
done
