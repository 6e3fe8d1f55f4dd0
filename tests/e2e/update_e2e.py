#!/usr/bin/env python3
"""Self-update from start to end, with real processes.

A bundle folder holds the installed program (this version); scripts/package
makes a newer release (999.0.0) signed with the test release key, listing a
package for this machine and one for another that cannot be installed, and
brisel-devhub serves it. "updateCheck" must lead to the download, the
installation, the old process quitting, the new one starting hidden after
waiting for it, and the previous bundle being removed once the new one
answers, with the status words seen in "api/state" along the way. Then a
tampered package, a manifest signed with another key, and a bundle folder
holding a file of the owner's: nothing changes on disk, and the status says
why. Then the installing process is killed at every step of the swap
(BRISEL_TEST_UPDATE_CRASH_AT): the program at the bundle's path still starts,
and that start finishes or undoes the swap. Last, a new version that dies
before confirming its start: the old one gives the bundle back to itself.

  update_e2e.py --source=SRC --build=BUILD --old=BUNDLE --new=BUNDLE --devhub=EXE
"""
import argparse
import hashlib
import json
import os
import re
import shutil
import signal
import subprocess
import sys
import tempfile
import threading
import time
import urllib.request

VERSION_NEW = "999.0.0"


def log(*a):
    print("update_e2e:", *a, flush=True)


def fail(why):
    log("FAILED:", why)
    sys.exit(1)


def tree_digest(folder):
    """Paths, modes and contents of everything in `folder`."""
    h = hashlib.sha256()
    for root, dirs, files in sorted(os.walk(folder)):
        dirs.sort()
        for name in sorted(dirs + files):
            p = os.path.join(root, name)
            st = os.lstat(p)
            h.update(f"{os.path.relpath(p, folder)} {st.st_mode}\n".encode())
            if os.path.isfile(p) and not os.path.islink(p):
                with open(p, "rb") as f:
                    h.update(f.read())
    return h.hexdigest()


class Env:
    def __init__(self, args, work):
        self.args = args
        self.work = work
        self.home = os.path.join(work, "home")
        self.config = os.path.join(self.home, ".config", "brisel-node")
        self.apps = os.path.join(self.home, "Apps")
        self.bundle = os.path.join(self.apps, "brisel-node")
        self.procs = []

    def environ(self):
        env = dict(os.environ)
        env.update(HOME=self.home, XDG_CONFIG_HOME=os.path.join(self.home, ".config"),
                   XDG_DATA_HOME=os.path.join(self.home, ".local", "share"),
                   DISPLAY="", WAYLAND_DISPLAY="")
        env.pop("http_proxy", None)
        env.pop("https_proxy", None)
        env.pop("all_proxy", None)
        return env

    def install_old(self):
        shutil.rmtree(self.home, ignore_errors=True)
        os.makedirs(self.apps)
        shutil.copytree(self.args.old, self.bundle, symlinks=True)

    def devhub(self, downloads):
        p = subprocess.Popen([self.args.devhub, "--listen=127.0.0.1:0", "--downloads=" + downloads],
                             stdout=subprocess.PIPE, text=True)
        self.procs.append(p)
        for line in p.stdout:
            m = re.match(r"listening (ws://127\.0\.0\.1:\d+/node/connect)", line)
            if m:
                # Keep reading its output so that it never blocks on a full pipe.
                threading.Thread(target=lambda: [None for _ in p.stdout], daemon=True).start()
                return m.group(1)
        fail("brisel-devhub did not start")

    def start_node(self, hub, extra_env=None):
        env = self.environ()
        env.update(extra_env or {})
        p = subprocess.Popen([os.path.join(self.bundle, "brisel-node"), "--hub=" + hub],
                             env=env, stdout=subprocess.DEVNULL,
                             stderr=subprocess.DEVNULL)
        self.procs.append(p)
        return p

    def instance_url(self):
        try:
            with open(os.path.join(self.config, "instance.json")) as f:
                return json.load(f).get("url", "")
        except (OSError, ValueError):
            return ""

    def wait_serving(self, not_this="", limit=30):
        end = time.time() + limit
        while time.time() < end:
            url = self.instance_url()
            if url and url != not_this and self.state(url) is not None:
                return url
            time.sleep(0.05)
        fail("no instance answered within %ds" % limit)

    @staticmethod
    def state(url):
        try:
            with urllib.request.urlopen(url + "api/state", timeout=2) as r:
                return json.load(r)
        except Exception:
            return None

    @staticmethod
    def post(url, action):
        req = urllib.request.Request(url + "api/" + action, data=b"{}", method="POST",
                                     headers={"X-Brisel": "1", "Content-Type": "application/json"})
        with urllib.request.urlopen(req, timeout=5) as r:
            return r.status

    def journal(self):
        return self.bundle + ".updating"

    def installed_version(self):
        return subprocess.run([os.path.join(self.bundle, "brisel-node"), "--version"],
                              capture_output=True, text=True, check=True).stdout.strip()

    def wait_settled(self, what, limit=15):
        """The installation's journal beside the bundle is gone."""
        end = time.time() + limit
        while os.path.exists(self.journal()) and time.time() < end:
            time.sleep(0.05)
        if os.path.exists(self.journal()):
            fail("%s: the installation did not settle: %r" % (what, os.listdir(self.journal())))

    def release(self, name, key):
        out = os.path.join(self.work, name)
        if os.path.exists(out):
            return out
        # The release is for two machines: beside this one's package, a
        # stand-in for the other's that no program here could install. Only
        # taking its own platform's package updates the program.
        os.makedirs(out)
        other = "linux-arm64" if build_platform() == "linux-amd64" else "linux-amd64"
        with open(os.path.join(out, "brisel-node-%s-%s.zip" % (VERSION_NEW, other)), "wb") as f:
            f.write(b"not a package for this machine")
        subprocess.run([os.path.join(self.args.source, "scripts", "package"),
                        "--build=" + self.args.build, "--bundle=" + self.args.new,
                        "--key=" + key, "--out=" + out, "--no-deb"],
                       check=True, stdout=subprocess.DEVNULL)
        return out

    def stop_all(self):
        # The relaunched program is not our child: found by its command line.
        pid = new_process_pid(self.bundle)
        if pid is not None:
            os.kill(pid, signal.SIGKILL)
        for p in self.procs:
            if p.poll() is None:
                p.send_signal(signal.SIGTERM)
                try:
                    p.wait(timeout=15)
                except subprocess.TimeoutExpired:
                    p.kill()
                    p.wait()
        self.procs = []


def new_process_pid(bundle):
    """The relaunched program: not our child, found by its command line."""
    want = [os.path.join(bundle, "brisel-node"), "--background", "--after-update"]
    for pid in os.listdir("/proc"):
        if not pid.isdigit():
            continue
        try:
            with open(f"/proc/{pid}/cmdline", "rb") as f:
                args = f.read().split(b"\0")[:-1]
        except OSError:
            continue
        args = [a.decode(errors="replace") for a in args]
        # Under an emulator started by the kernel (binfmt_misc, as in an arm64
        # build's tests) the command line is the emulator's: its own path, the
        # program's, then the program's arguments.
        if args == want or (len(args) == len(want) + 2 and "qemu" in args[0] and args[2:] == want):
            return int(pid)
    return None


def successful_update(env):
    key = os.path.join(env.args.source, "tests", "fixtures", "release-test-key.pem")
    downloads = env.release("release", key)
    env.install_old()
    hub = env.devhub(downloads)
    old = env.start_node(hub)
    url = env.wait_serving()
    st = env.state(url)
    if st["update"] != {"auto": True, "supported": True, "status": "idle"}:
        fail("before the check: %r" % st["update"])
    old_version = st["version"]

    env.post(url, "updateCheck")
    seen = []
    end = time.time() + 60
    while old.poll() is None and time.time() < end:
        st = env.state(url)
        if st is not None and (not seen or seen[-1] != st["update"]["status"]):
            seen.append(st["update"]["status"])
        time.sleep(0.01)
    if old.poll() is None:
        fail("the old process did not quit; statuses %r" % seen)
    if old.returncode != 0:
        fail("the old process exited with %d" % old.returncode)
    log("statuses seen:", " ".join(seen))
    # Polling may miss a short stage, but what it sees comes in this order.
    order = ["idle", "checking", "downloading", "installing"]
    if (not seen or seen[-1] != "installing" or any(s not in order for s in seen)
            or [order.index(s) for s in seen] != sorted(order.index(s) for s in seen)):
        fail("unexpected statuses %r" % seen)

    # Nothing of the old process lives on in the new one: its port is closed.
    if env.state(url) is not None:
        fail("the old instance's port still answers")
    new_url = env.wait_serving(not_this=url)
    st = env.state(new_url)
    if st["version"] != VERSION_NEW or st["version"] == old_version:
        fail("the new instance reports %r" % st["version"])
    pid = new_process_pid(env.bundle)
    if pid is None:
        fail("no process runs the bundle with --background --after-update")
    # Not our child: a session of its own, adopted by the system's reaper.
    with open(f"/proc/{pid}/stat") as f:
        fields = f.read().rsplit(")", 1)[1].split()
    if int(fields[1]) == os.getpid() or int(fields[3]) == os.getsid(0):
        fail("the new process is not detached (ppid %s, session %s)" % (fields[1], fields[3]))
    out = env.installed_version()
    if out != VERSION_NEW:
        fail("the bundle's executable is %r" % out)
    # The previous bundle goes once the new version has answered its ping.
    env.wait_settled("after the update")
    with open(os.path.join(env.bundle, "brisel-node.bundle")) as f:
        marker = json.load(f)
    if marker["version"] != VERSION_NEW or sorted(os.listdir(env.bundle)) != sorted(marker["files"]):
        fail("the installed bundle and its marker differ: %r, %r" % (marker, os.listdir(env.bundle)))
    entry = os.path.join(env.home, ".local", "share", "applications", "brisel-node.desktop")
    with open(entry) as f:
        if 'Exec="%s"' % os.path.join(env.bundle, "brisel-node") not in f.read():
            fail("the menu entry does not run the bundle")
    log("updated from", old_version, "to", VERSION_NEW, "and relaunched as pid", pid)
    os.kill(pid, signal.SIGTERM)
    end = time.time() + 15
    while os.path.exists(f"/proc/{pid}") and time.time() < end:
        time.sleep(0.05)
    env.stop_all()


def refused_update(env, name, spoil, want_latest, want_error, owner_files=None):
    """A release that must not be installed: the bundle stays as it was."""
    key = os.path.join(env.args.source, "tests", "fixtures", "release-test-key.pem")
    downloads = env.release(name, key)
    spoil(downloads)
    env.install_old()
    for rel, text in (owner_files or {}).items():
        path = os.path.join(env.bundle, rel)
        os.makedirs(os.path.dirname(path), exist_ok=True)
        with open(path, "w") as f:
            f.write(text)
    before = tree_digest(env.apps)
    hub = env.devhub(downloads)
    node = env.start_node(hub)
    url = env.wait_serving()
    env.post(url, "updateCheck")
    end = time.time() + 60
    st = None
    while time.time() < end:
        st = env.state(url)
        if st and st["update"]["status"] == "failed":
            break
        time.sleep(0.02)
    if not st or st["update"]["status"] != "failed":
        fail("%s: status %r" % (name, st and st["update"]))
    if st["update"].get("latest") != want_latest or "checkedAt" not in st["update"]:
        fail("%s: update record %r" % (name, st["update"]))
    if st["update"].get("error") != want_error:
        fail("%s: the status says %r, not %r" % (name, st["update"].get("error"), want_error))
    if node.poll() is not None:
        fail("%s: the program quit" % name)
    if tree_digest(env.apps) != before:
        fail("%s: the installed bundle changed" % name)
    for rel, text in (owner_files or {}).items():
        with open(os.path.join(env.bundle, rel)) as f:
            if f.read() != text:
                fail("%s: the owner's %s changed" % (name, rel))
    log("%s: refused, %s" % (name, json.dumps(st["update"])))
    env.stop_all()


def build_platform():
    """The manifest's key of the build's programs (its CMake cache)."""
    with open(os.path.join(work_build[0], "CMakeCache.txt")) as f:
        for line in f:
            if line.startswith("BRISEL_LINUX_PLATFORM_KEY:"):
                return line.strip().split("=", 1)[1]
    fail("the build names no platform key")


def tamper(downloads):
    zips = [f for f in os.listdir(downloads) if f.endswith("-%s.zip" % build_platform())]
    path = os.path.join(downloads, zips[0])
    with open(path, "r+b") as f:
        f.seek(os.path.getsize(path) // 2)
        b = f.read(1)
        f.seek(-1, os.SEEK_CUR)
        f.write(bytes([b[0] ^ 0xFF]))


def sign_with_another_key(work):
    def spoil(downloads):
        other = os.path.join(work, "other-key.pem")
        subprocess.run(["openssl", "genpkey", "-algorithm", "ed25519", "-out", other], check=True,
                       stdout=subprocess.DEVNULL, stderr=subprocess.DEVNULL)
        tool = os.path.join(work_build[0], "tools", "release", "brisel-release")
        with open(os.path.join(downloads, "latest.json"), "w") as out:
            subprocess.run([tool, "sign", "--key=" + other,
                            os.path.join(downloads, "manifest.json")], stdout=out, check=True)
    return spoil


def crash_at(env, step, settles_to, old_exit=86):
    """A process killed at `step` (the installing one; for "confirmed" the new
    version, and the installing one then ends as usual): the program in place
    starts, and its start finishes or undoes the swap."""
    key = os.path.join(env.args.source, "tests", "fixtures", "release-test-key.pem")
    downloads = env.release("release", key)
    env.install_old()
    old_version = env.installed_version()
    hub = env.devhub(downloads)
    old = env.start_node(hub, {"BRISEL_TEST_UPDATE_CRASH_AT": step})
    url = env.wait_serving()
    env.post(url, "updateCheck")
    try:
        old.wait(timeout=60)
    except subprocess.TimeoutExpired:
        fail("%s: the installing process did not stop there" % step)
    if old.returncode != old_exit:
        fail("%s: the installing process ended with %d" % (step, old.returncode))
    first = env.installed_version()
    if first not in (old_version, VERSION_NEW):
        fail("%s: the program in place answers %r" % (step, first))
    # A start of whatever is in place (the relaunched new version may already
    # be running: then this start finds it and leaves).
    env.start_node(hub)
    new_url = env.wait_serving(not_this=url)
    running = env.state(new_url)["version"]
    env.wait_settled(step)
    now = env.installed_version()
    want = VERSION_NEW if settles_to == "new" else old_version
    if now != want or running != want:
        fail("%s: installed %r, running %r, want %r" % (step, now, running, want))
    log("killed at %s: the program in place started, and %s is installed" % (step, now))
    env.stop_all()


def new_version_never_confirms(env):
    """The new version dies before its first ping: the old one, waiting for it,
    gives the bundle back to itself and starts again."""
    key = os.path.join(env.args.source, "tests", "fixtures", "release-test-key.pem")
    downloads = env.release("release", key)
    env.install_old()
    old_version = env.installed_version()
    hub = env.devhub(downloads)
    old = env.start_node(hub, {"BRISEL_TEST_UPDATE_CRASH_AT": "adopted",
                               "BRISEL_TEST_TIMING": "update_confirm_wait=3s,update_confirm_poll=50ms"})
    url = env.wait_serving()
    env.post(url, "updateCheck")
    try:
        old.wait(timeout=60)
    except subprocess.TimeoutExpired:
        fail("never confirmed: the old process did not end")
    if old.returncode != 0:
        fail("never confirmed: the old process exited with %d" % old.returncode)
    new_url = env.wait_serving(not_this=url)
    running = env.state(new_url)["version"]
    env.wait_settled("never confirmed")
    if running != old_version or env.installed_version() != old_version:
        fail("never confirmed: running %r, installed %r" % (running, env.installed_version()))
    log("a new version that never confirmed: rolled back to", old_version)
    env.stop_all()


work_build = [""]


def main():
    ap = argparse.ArgumentParser()
    for a in ("source", "build", "old", "new", "devhub"):
        ap.add_argument("--" + a, required=True)
    args = ap.parse_args()
    work_build[0] = args.build
    work = tempfile.mkdtemp(prefix="brisel-update-e2e-")
    env = Env(args, work)
    try:
        successful_update(env)
        refused_update(env, "tampered", tamper, VERSION_NEW, "checksum_mismatch")
        refused_update(env, "wrong-key", sign_with_another_key(work), None, "bad_signature")
        refused_update(env, "owner-files", lambda d: None, VERSION_NEW, "foreign_files",
                       {"notes.txt": "the owner's notes", "photos/cat.jpg": "meow"})
        for step, settles_to in (("staging", "old"), ("staged", "old"), ("exchanged", "new"),
                                 ("swapped", "new"), ("relaunched", "new")):
            crash_at(env, step, settles_to)
        crash_at(env, "confirmed", "new", old_exit=0)
        new_version_never_confirms(env)
    finally:
        env.stop_all()
        shutil.rmtree(work, ignore_errors=True)
    log("all passed")


if __name__ == "__main__":
    main()
