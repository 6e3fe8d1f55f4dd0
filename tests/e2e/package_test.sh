#!/usr/bin/env bash
# scripts/package on a real build: the zip archive holds one bundle folder
# (the executable with its x bits, the window module, the desktop entry, the
# icon, and the marker naming the version and exactly those files), the
# manifest names it by digest and size, latest.json carries it
# signed, and the Debian package installs the program in /opt with the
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

"${src}/scripts/package" --build="${build}" --key="${src}/tests/fixtures/release-test-key.pem" \
  --out="${out}" >/dev/null
version="$("${build}/bundle/brisel-node/brisel-node" --version)"
zip="${out}/brisel-node-${version}-linux-amd64.zip"
[ -f "${zip}" ] || fail "no ${zip}"
(cd "${out}" && sha256sum -c --quiet "$(basename "${zip}").sha256") || fail "digest file"

python3 - "${zip}" "${out}/manifest.json" "${out}/latest.json" "${version}" <<'PY' || fail "archive or manifest"
import base64, hashlib, json, os, stat, sys, zipfile
zip_path, manifest_path, latest_path, version = sys.argv[1:]
with zipfile.ZipFile(zip_path) as z:
    names = sorted(z.namelist())
    files = ["brisel-node", "brisel-node-window.so", "brisel-node.bundle", "brisel-node.desktop",
             "brisel-node.png"]
    assert names == ["brisel-node/"] + ["brisel-node/" + f for f in files], names
    mode = z.getinfo("brisel-node/brisel-node").external_attr >> 16
    assert stat.S_ISREG(mode) and mode & 0o111 == 0o111, oct(mode)
    marker = json.loads(z.read("brisel-node/brisel-node.bundle"))
    assert marker == {"name": "brisel-node", "version": version, "files": files}, marker
manifest = open(manifest_path, "rb").read()
m = json.loads(manifest)
entry = m["files"]["linux-amd64"]
data = open(zip_path, "rb").read()
assert entry == {"path": os.path.basename(zip_path), "sha256": hashlib.sha256(data).hexdigest(),
                 "size": len(data)}, entry
latest = json.load(open(latest_path))
assert base64.b64decode(latest["manifest"], validate=True) == manifest
assert len(base64.b64decode(latest["sig"], validate=True)) == 64
PY

deb="$(ls "${out}"/brisel-node_*.deb)"
info="$(dpkg-deb -f "${deb}" Package Version Depends)"
grep -q "^Version: ${version}$" <<<"${info}" || fail "version: ${info}"
for dep in libcurl4 libssl3 libarchive13 libpng16-16 libboost-json1.81.0 libwebkit2gtk-4.1-0 xdg-utils \
           passwd; do
  grep -q "${dep}" <<<"${info}" || fail "Depends lacks ${dep}: ${info}"
done
contents="$(dpkg-deb -c "${deb}")"
for f in ./opt/brisel-node/brisel-node ./opt/brisel-node/brisel-node-window.so ./usr/share/applications/brisel-node.desktop \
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
