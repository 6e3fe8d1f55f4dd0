#!/usr/bin/env bash
# scripts/package on a real build (native or cross): the zip archive holds one
# bundle folder (the executable with its x bits, the window module if the
# build has one, the desktop entry, the icon, and the marker naming the
# version and exactly those files), the manifest names it under the build's
# platform key by digest and size (and, packaged again into the same folder
# for another platform, both), latest.json carries it signed, and the Debian
# package, for the build's architecture, installs the program in /opt with the
# system's menu entry and icon and declares the libraries it needs, with the
# system service's unit and maintainer scripts (run by maintainer_scripts.sh,
# as root only).
#   package_test.sh SOURCE_DIR BUILD_DIR
set -euo pipefail
src="$1"
build="$2"
out="$(mktemp -d)"
trap 'rm -rf "${out}"' EXIT
fail() { echo "package_test: $*" >&2; exit 1; }

# What the build is for: its platform key and Debian architecture, and
# whether it has the window module (an arm64 build has not).
cached() { sed -n "s/^$1:[A-Z]*=//p" "${build}/CMakeCache.txt"; }
platform="$(cached BRISEL_LINUX_PLATFORM_KEY)"
deb_arch="$(cached BRISEL_DEB_ARCH)"
emulator="$(cached CMAKE_CROSSCOMPILING_EMULATOR | tr ';' ' ')"
window=0
[ "$(cached BRISEL_WINDOW)" = OFF ] || window=1
key="${src}/tests/fixtures/release-test-key.pem"

"${src}/scripts/package" --build="${build}" --key="${key}" --out="${out}" >/dev/null
version="$(${emulator} "${build}/bundle/brisel-node/brisel-node" --version)"
zip="${out}/brisel-node-${version}-${platform}.zip"
[ -f "${zip}" ] || fail "no ${zip}"
(cd "${out}" && sha256sum -c --quiet "$(basename "${zip}").sha256") || fail "digest file"

# The build's own bundle under another machine's key is refused; the same
# bundle given as a folder may be packaged for another platform (a stand-in
# for a second build), and the manifest then lists both.
status=0
"${src}/scripts/package" --build="${build}" --key="${key}" --out="${out}" --no-deb \
  --platform=linux-other >/dev/null 2>&1 || status=$?
[ "${status}" -eq 2 ] || fail "a build packaged under another platform's key: status ${status}"
other="${out}/brisel-node-${version}-linux-other.zip"
[ ! -e "${other}" ] || fail "the refused package was made"
cp "${out}/manifest.json" "${out}/first-manifest.json"
"${src}/scripts/package" --build="${build}" --key="${key}" --out="${out}" --no-deb \
  --bundle="${build}/bundle/brisel-node" --platform=linux-other >/dev/null

python3 - "${zip}" "${other}" "${out}/first-manifest.json" "${out}/manifest.json" \
  "${out}/latest.json" "${version}" "${platform}" "${window}" <<'PY' || fail "archive or manifest"
import base64, hashlib, json, os, stat, sys, zipfile
zip_path, other_path, first_path, manifest_path, latest_path, version, platform, window = sys.argv[1:]
with zipfile.ZipFile(zip_path) as z:
    names = sorted(z.namelist())
    files = ["brisel-node", "brisel-node.bundle", "brisel-node.desktop", "brisel-node.png"]
    if window == "1":
        files = sorted(files + ["brisel-node-window.so"])
    assert names == ["brisel-node/"] + ["brisel-node/" + f for f in files], names
    mode = z.getinfo("brisel-node/brisel-node").external_attr >> 16
    assert stat.S_ISREG(mode) and mode & 0o111 == 0o111, oct(mode)
    marker = json.loads(z.read("brisel-node/brisel-node.bundle"))
    assert marker == {"name": "brisel-node", "version": version, "files": files}, marker

def entry_of(path):
    data = open(path, "rb").read()
    return {"path": os.path.basename(path), "sha256": hashlib.sha256(data).hexdigest(),
            "size": len(data)}

first = json.load(open(first_path))
assert first == {"version": version, "files": {platform: entry_of(zip_path)}}, first
manifest = open(manifest_path, "rb").read()
m = json.loads(manifest)
assert m == {"version": version, "files": {platform: entry_of(zip_path),
                                           "linux-other": entry_of(other_path)}}, m
latest = json.load(open(latest_path))
assert base64.b64decode(latest["manifest"], validate=True) == manifest
assert len(base64.b64decode(latest["sig"], validate=True)) == 64
PY

deb="$(ls "${out}"/brisel-node_*.deb)"
[ -z "${deb_arch}" ] || [ "${deb##*/}" = "brisel-node_${version}_${deb_arch}.deb" ] ||
  fail "the package's name: ${deb##*/}"
info="$(dpkg-deb -f "${deb}" Package Version Architecture Depends Suggests)"
depends="$(dpkg-deb -f "${deb}" Depends)"
grep -q "^Version: ${version}$" <<<"${info}" || fail "version: ${info}"
[ -z "${deb_arch}" ] || grep -q "^Architecture: ${deb_arch}$" <<<"${info}" || fail "architecture: ${info}"
deps=(libcurl4 libssl3 libarchive13 libpng16-16 libboost-json1.81.0 passwd)
[ "${window}" = 0 ] || deps+=(libwebkit2gtk-4.1-0 xdg-utils)
for dep in "${deps[@]}"; do
  grep -q "${dep}" <<<"${depends}" || fail "Depends lacks ${dep}: ${info}"
done
# Without the window (a board or server without a desktop) neither the web
# engine nor the desktop's opener is required; the opener is suggested.
if [ "${window}" = 0 ]; then
  grep -Eq "libwebkit2gtk|xdg-utils" <<<"${depends}" &&
    fail "Depends names what only a desktop needs: ${info}"
  grep -q "^Suggests: xdg-utils$" <<<"${info}" || fail "Suggests: ${info}"
fi
# The program in the package is one for the package's machine.
case "${deb_arch}" in
  amd64) machine="x86-64" ;;
  arm64) machine="ARM aarch64" ;;
  *) machine="" ;;
esac
if [ -n "${machine}" ]; then
  dpkg-deb --fsys-tarfile "${deb}" | tar -xO ./opt/brisel-node/brisel-node | file - |
    grep -q "ELF 64-bit LSB .*, ${machine}," || fail "the program is not for ${deb_arch}"
fi
contents="$(dpkg-deb -c "${deb}")"
window_file=""
[ "${window}" = 0 ] || window_file=./opt/brisel-node/brisel-node-window.so
for f in ./opt/brisel-node/brisel-node ${window_file} ./usr/share/applications/brisel-node.desktop \
         ./usr/share/icons/hicolor/256x256/apps/brisel-node.png "./usr/bin/brisel-node -> /opt/brisel-node/brisel-node" \
         ./lib/systemd/system/brisel-node.service; do
  grep -qF "${f}" <<<"${contents}" || fail "the package lacks ${f}"
done
grep -q '^-rwxr-xr-x root/root .* ./opt/brisel-node/brisel-node$' <<<"${contents}" || fail "executable mode"
# Not a bundle there: no marker (nor desktop entry) beside the system-wide executable.
if grep -qE "./opt/brisel-node/brisel-node\.(bundle|desktop)" <<<"${contents}"; then fail "a bundle in /opt"; fi
dpkg-deb --fsys-tarfile "${deb}" | tar -xO ./usr/share/applications/brisel-node.desktop |
  grep -q '^Exec="/opt/brisel-node/brisel-node"$' || fail "system menu entry"
grep -q '^-rw-r--r-- root/root .* ./lib/systemd/system/brisel-node.service$' <<<"${contents}" ||
  fail "the unit's mode"
dpkg-deb --fsys-tarfile "${deb}" | tar -xO ./lib/systemd/system/brisel-node.service |
  cmp -s - "${src}/packaging/linux/brisel-node.service" || fail "the packaged unit differs"

# The maintainer scripts: there, executable, valid for bash and for dash (the
# system's /bin/sh), and doing what they should.
control="${out}/control"
dpkg-deb -e "${deb}" "${control}"
for script in postinst prerm postrm; do
  [ "$(stat -c %a "${control}/${script}")" = 755 ] || fail "${script} is not mode 755"
  head -n1 "${control}/${script}" | grep -qx '#!/bin/sh' || fail "${script} is not a /bin/sh script"
  bash -n "${control}/${script}" || fail "${script}: bash -n"
  sh -n "${control}/${script}" || fail "${script}: sh -n"
done
status=0
"${src}/tests/e2e/maintainer_scripts.sh" "${control}" || status=$?
[ "${status}" -eq 0 ] || [ "${status}" -eq 77 ] || fail "the maintainer scripts"
echo "package_test: ${zip##*/} and ${deb##*/} look right"
