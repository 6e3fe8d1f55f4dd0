#!/usr/bin/env python3
"""The node as the system service runs it, inside the network namespace.

The Debian package's files (cmake --install) are run the way the unit runs
them, with the parts of its sandbox that hold without systemd
(service_sandbox.sh): a user of its own with no capabilities and no new
privileges, a read-only system, a private /tmp, the state folder
/var/lib/brisel-node as the only writable place and --config-dir pointing
there. Under strace, so that what the program asks of the kernel can be held
against the unit's system-call filter and MemoryDenyWriteExecute=.

  1. The packaged program comes online against the local hub (TLS, reached by
     name) and relays to a public target, writing only into its state folder;
     while it also watches the routing messages and a stand-in for the system
     bus, every system call it makes is one the unit's filter allows, and it
     never asks for memory that is writable and executable.
  2. It never looks for an update (apt updates it): the update status says
     "not supported" and stays "idle" after the first check's time and an
     explicit "updateCheck". The same program unpacked as a bundle into a
     folder its user may write, in the same sandbox, does look (and, with no
     release on the hub, fails), so the first run's silence means something.

  service_e2e.py --source=SRC --build=BUILD --devhub=EXE --token-prefix=PFX [--no-trace]
"""
import argparse
import json
import os
import pwd
import grp
import re
import shutil
import signal
import socket
import subprocess
import sys
import tempfile
import threading
import time

PUBLIC = "11.22.33.44"
BUS_CONFIG = """<!DOCTYPE busconfig PUBLIC "-//freedesktop//DTD D-Bus Bus Configuration 1.0//EN"
 "http://www.freedesktop.org/standards/dbus/1.0/busconfig.dtd">
<busconfig>
  <type>system</type>
  <listen>unix:abstract=/brisel-service-e2e-%d</listen>
  <auth>ANONYMOUS</auth>
  <allow_anonymous/>
  <policy context="default">
    <allow user="*"/>
    <allow send_destination="*" eavesdrop="true"/>
    <allow eavesdrop="true"/>
    <allow own="*"/>
  </policy>
</busconfig>
"""


def log(*a):
    print("service_e2e:", *a, flush=True)


def fail(why):
    log("FAILED:", why)
    sys.exit(1)


def skip(why):
    log("skipped:", why)
    sys.exit(77)


def eventually(pred, limit=20.0):
    end = time.time() + limit
    while time.time() < end:
        if pred():
            return True
        time.sleep(0.05)
    return pred()


def unused_ids():
    """A user and group number nobody on this machine has."""
    for n in range(61000, 65000):
        try:
            pwd.getpwuid(n)
            continue
        except KeyError:
            pass
        try:
            grp.getgrgid(n)
            continue
        except KeyError:
            return n, n
    skip("no unused user and group number")


def allowed_syscalls(unit):
    """What the unit's SystemCallFilter= lines let through, combined as the
    service manager combines them (the first line an allow list, each later
    one adding to it or, with "~", taking from it), with every group expanded
    as this machine's systemd defines it."""
    out = subprocess.run(["systemd-analyze", "syscall-filter"], capture_output=True,
                         text=True, check=True).stdout
    groups, current = {}, None
    for line in out.splitlines():
        if line.startswith("@"):
            current = groups.setdefault(line.strip(), [])
        elif line.strip() and not line.strip().startswith("#") and current is not None:
            current.append(line.strip())

    def expand(names, seen=()):
        result = set()
        for name in names:
            if not name.startswith("@"):
                result.add(name)
            elif name not in seen:
                result |= expand(groups[name], seen + (name,))
        return result

    with open(unit) as f:
        lines = [l.split("=", 1)[1].strip() for l in f if l.startswith("SystemCallFilter=")]
    if not lines or lines[0].startswith("~"):
        fail("the unit's system-call filter is not an allow list: %s" % lines)
    allowed = set()
    for value in lines:
        if value.startswith("~"):
            allowed -= expand(value[1:].split())
        else:
            allowed |= expand(value.split())
    return allowed


class EchoTarget:
    """A public target that sends back what it reads."""

    def __init__(self):
        self.sock = socket.socket()
        self.sock.bind((PUBLIC, 0))
        self.sock.listen()
        self.port = self.sock.getsockname()[1]
        threading.Thread(target=self.serve, daemon=True).start()

    def serve(self):
        while True:
            try:
                conn, _ = self.sock.accept()
            except OSError:
                return
            threading.Thread(target=self.echo, args=(conn,), daemon=True).start()

    @staticmethod
    def echo(conn):
        with conn:
            while data := conn.recv(65536):
                conn.sendall(data)


class Run:
    def __init__(self, args, work):
        self.args = args
        self.work = work
        self.root = os.path.join(work, "root")
        self.uid, self.gid = unused_ids()
        self.procs = []
        self.hub = self.proxy_port = self.ca = None
        self.bus = ""

    def start_bus(self):
        """A message bus standing in for the system bus, on an abstract socket
        (reachable from the sandbox through the shared network namespace). Its
        clients authenticate anonymously: the daemon refuses a user with no
        entry in the user database, as the sandbox's is."""
        conf = os.path.join(self.work, "bus.conf")
        with open(conf, "w") as f:
            f.write(BUS_CONFIG % os.getpid())
        p = subprocess.Popen(["dbus-daemon", "--config-file=" + conf, "--nofork",
                              "--print-address=1"], stdout=subprocess.PIPE,
                             stderr=subprocess.DEVNULL, text=True)
        self.procs.append(p)
        self.bus = p.stdout.readline().strip()
        if not self.bus.startswith("unix:abstract="):
            fail("dbus-daemon did not start: %r" % self.bus)

    def start_hub(self):
        """The local hub with TLS, named "localhost" (the node resolves it and
        checks the certificate against a CA of the test's own)."""
        tls = os.path.join(self.work, "tls")
        subprocess.run([os.path.join(self.args.source, "tools", "devhub", "make-test-cert.sh"), tls],
                       check=True, stdout=subprocess.DEVNULL)
        self.ca = os.path.join(tls, "ca.pem")
        p = subprocess.Popen([self.args.devhub, "--listen=127.0.0.1:0", "--proxy=127.0.0.1:0",
                              "--mode=ok", "--tls-cert=" + os.path.join(tls, "server.pem"),
                              "--tls-key=" + os.path.join(tls, "server.key")],
                             stdout=subprocess.PIPE, text=True)
        self.procs.append(p)
        for line in p.stdout:
            if m := re.match(r"listening wss://127\.0\.0\.1(:\d+/\S*)", line):
                self.hub = "wss://localhost" + m.group(1)
            elif m := re.match(r"proxy .*:(\d+)\s*$", line):
                self.proxy_port = int(m.group(1))
            elif line.startswith("ready"):
                threading.Thread(target=lambda: [None for _ in p.stdout], daemon=True).start()
                return
        fail("brisel-devhub did not start")

    def state_dir(self, name, token):
        d = os.path.join(self.work, name)
        os.makedirs(d)
        with open(os.path.join(d, "app.json"), "w") as f:
            json.dump({"token": token}, f)
        shutil.copy(self.ca, os.path.join(d, "ca.pem"))
        for name in ("app.json", "ca.pem"):
            os.chown(os.path.join(d, name), self.uid, self.gid)
            os.chmod(os.path.join(d, name), 0o600)
        return d

    def start_node(self, state, program, trace=None, timing=""):
        """`program` (a path inside the sandbox) as the unit starts it, with the
        local hub; with `trace`, under strace writing that file in the state
        folder (the one place the sandboxed user may write)."""
        cmd = [os.path.join(self.args.source, "tests", "e2e", "service_sandbox.sh"), self.root,
               state, str(self.uid), str(self.gid), "BRISEL_TEST_TIMING=" + timing,
               "DBUS_SYSTEM_BUS_ADDRESS=" + self.bus, "SSL_CERT_FILE=/var/lib/brisel-node/ca.pem"]
        # A sanitized build's own settings go in with it.
        cmd += [k + "=" + v for k, v in os.environ.items() if k.endswith("SAN_OPTIONS")]
        cmd += ["--"]
        if trace and not self.args.no_trace:
            cmd += ["strace", "-f", "-qq", "-o", "/var/lib/brisel-node/" + trace]
        cmd += [program, "--background", "--config-dir=/var/lib/brisel-node", "--hub=" + self.hub]
        p = subprocess.Popen(cmd, stdout=subprocess.PIPE, stderr=subprocess.STDOUT, text=True)
        self.procs.append(p)
        output = []
        threading.Thread(target=lambda: [output.append(l) for l in p.stdout], daemon=True).start()
        return p, output

    @staticmethod
    def node_pid(top):
        """The brisel-node process below `top` (the sandbox, maybe strace)."""
        todo = [top]
        while todo:
            pid = todo.pop()
            try:
                with open(f"/proc/{pid}/comm") as f:
                    if f.read().strip() == "brisel-node":
                        return pid
                for task in os.listdir(f"/proc/{pid}/task"):
                    with open(f"/proc/{pid}/task/{task}/children") as f:
                        todo += [int(c) for c in f.read().split()]
            except OSError:
                pass
        return None

    def stop(self, p, output):
        pid = self.node_pid(p.pid)
        if pid is not None:
            os.kill(pid, signal.SIGTERM)
        try:
            status = p.wait(timeout=30)
        except subprocess.TimeoutExpired:
            p.kill()
            p.wait()
            fail("the node did not end after SIGTERM: " + "".join(output))
        if status != 0:
            fail("the node ended with %d: %s" % (status, "".join(output)))

    def stop_all(self):
        for p in self.procs:
            if p.poll() is None:
                pid = self.node_pid(p.pid)
                if pid is not None:
                    os.kill(pid, signal.SIGKILL)
                p.terminate()
                try:
                    p.wait(timeout=15)
                except subprocess.TimeoutExpired:
                    p.kill()
                    p.wait()


class Page:
    """The node's page as its instance file in `state` names it."""

    def __init__(self, state, output, limit=30):
        path = os.path.join(state, "instance.json")
        url = ""

        def serving():
            nonlocal url
            try:
                with open(path) as f:
                    url = json.load(f).get("url", "")
            except (OSError, ValueError):
                return False
            return bool(url) and self.try_get(url, "api/ping") == "ok"

        if not eventually(serving, limit):
            fail("the page did not answer: " + "".join(output))
        m = re.fullmatch(r"http://127\.0\.0\.1:(\d+)(/[0-9a-f]{32}/)", url)
        self.port, self.prefix = int(m.group(1)), m.group(2)

    @staticmethod
    def try_get(url, route):
        m = re.fullmatch(r"http://127\.0\.0\.1:(\d+)(/[0-9a-f]{32}/)", url)
        if not m:
            return None
        try:
            return Page.exchange(int(m.group(1)),
                                 f"GET {m.group(2)}{route} HTTP/1.1\r\nHost: 127.0.0.1:{m.group(1)}"
                                 "\r\nConnection: close\r\n\r\n")
        except OSError:
            return None

    @staticmethod
    def exchange(port, request):
        with socket.create_connection(("127.0.0.1", port), timeout=5) as s:
            s.sendall(request.encode())
            data = b""
            while chunk := s.recv(65536):
                data += chunk
        head, _, body = data.partition(b"\r\n\r\n")
        if b" 200 " not in head.split(b"\r\n")[0]:
            raise OSError("status: " + head.split(b"\r\n")[0].decode())
        return body.decode()

    def state(self):
        return json.loads(self.exchange(
            self.port, f"GET {self.prefix}api/state HTTP/1.1\r\nHost: 127.0.0.1:{self.port}"
            "\r\nConnection: close\r\n\r\n"))

    def post(self, action):
        self.exchange(self.port, f"POST {self.prefix}api/{action} HTTP/1.1\r\nHost: "
                      f"127.0.0.1:{self.port}\r\nX-Brisel: 1\r\nConnection: close\r\n"
                      "Content-Length: 2\r\n\r\n{}")

    def online(self):
        return self.state()["status"]["state"] == "online"


def relay_through(proxy_port, target_port, n=200_000):
    """n bytes to the echo target through the hub's proxy and the node, and back."""
    with socket.create_connection(("127.0.0.1", proxy_port), timeout=10) as s:
        target = f"{PUBLIC}:{target_port}"
        s.sendall(f"CONNECT {target} HTTP/1.1\r\nHost: {target}\r\n\r\n".encode())
        head = b""
        while b"\r\n\r\n" not in head:
            c = s.recv(1)
            if not c:
                break
            head += c
        if not head.startswith(b"HTTP/1.1 200"):
            fail("the relay was refused: %r" % head)
        s.sendall(b"s" * n)
        got = 0
        while got < n:
            chunk = s.recv(65536)
            if not chunk:
                break
            got += len(chunk)
        if got != n:
            fail("%d of %d bytes came back through the relay" % (got, n))


def sandbox_in_force(pid, uid):
    """The node's own view of what it may do: its user, no capabilities, no
    new privileges, / read-only."""
    with open(f"/proc/{pid}/status") as f:
        status = dict(line.split(":", 1) for line in f.read().splitlines())
    want = {"Uid": uid, "CapEff": "0000000000000000", "CapBnd": "0000000000000000",
            "NoNewPrivs": "1"}
    for key, value in want.items():
        seen = status[key].split()[0] if key == "Uid" else status[key].strip()
        if seen != str(value):
            fail("the node runs with %s %s, not %s" % (key, status[key].strip(), value))
    with open(f"/proc/{pid}/mountinfo") as f:
        root = [line.split() for line in f if line.split()[4] == "/"]
    if not root or "ro" not in root[-1][5].split(","):
        fail("the node's / is not read-only: %r" % root)


def check_trace(path, unit):
    """Every system call in the trace is one the unit's filter allows; none
    asks for writable and executable memory."""
    allowed = allowed_syscalls(unit)
    called, wx, bus, netlink = set(), [], False, False
    with open(path, errors="replace") as f:
        for line in f:
            bus = bus or ("connect(" in line and '@"/brisel-service-e2e-' in line)
            netlink = netlink or ("socket(AF_NETLINK" in line and "= -1" not in line)
            m = re.match(r"\d+\s+(?:<\.\.\. (\w+) resumed>|(\w+)\()", line)
            if not m:
                continue
            name = m.group(1) or m.group(2)
            called.add(name)
            if name == "mmap" and "PROT_WRITE" in line and "PROT_EXEC" in line:
                wx.append(line.strip())
            if name in ("mprotect", "pkey_mprotect") and "PROT_EXEC" in line:
                wx.append(line.strip())
    if len(called) < 20 or not bus or not netlink:
        fail("the trace holds too little to judge (%d calls, bus %s, netlink %s)" %
             (len(called), bus, netlink))
    denied = sorted(called - allowed)
    if denied:
        fail("system calls the unit's filter refuses: %s" % denied)
    if wx:
        fail("writable and executable memory (MemoryDenyWriteExecute=): %s" % wx[:5])
    log("%d distinct system calls, all allowed by the unit's filter" % len(called))


def packaged_node(run, target):
    token = run.args.token_prefix + "serviceserviceservice01"
    state = run.state_dir("state", token)
    # Were updates supported, the first check would come 200 ms after start.
    p, output = run.start_node(state, "/opt/brisel-node/brisel-node", trace="syscalls.trace",
                               timing="update_first_check=200ms")
    page = Page(state, output, limit=60)
    if not eventually(page.online, 60):
        fail("not online: %s %s" % (page.state(), "".join(output)))
    pid = run.node_pid(p.pid)
    sandbox_in_force(pid, run.uid)
    relay_through(run.proxy_port, target.port)
    log("the packaged node is online in the sandbox and relays")

    page.post("updateCheck")
    time.sleep(1.0)  # five times the first check's delay: room for a check that should not come
    update = page.state()["update"]
    if update.get("supported") is not False or update.get("status") != "idle" or \
            "checkedAt" in update or "latest" in update:
        fail("the packaged node went looking for an update: %s" % update)
    log("no update check from the packaged node:", update)

    run.stop(p, output)
    # Its settings, usage and instance file are where the unit keeps them,
    # its user's.
    for entry in os.listdir(state):
        st = os.lstat(os.path.join(state, entry))
        if st.st_uid != run.uid:
            fail("%s in the state folder belongs to %d" % (entry, st.st_uid))
    if not os.path.exists(os.path.join(state, "usage.json")):
        fail("no usage.json in the state folder: %s" % os.listdir(state))
    if run.args.no_trace:
        log("a sanitized build: its system calls are the sanitizers' too, not checked")
    else:
        check_trace(os.path.join(state, "syscalls.trace"),
                    os.path.join(run.root, "lib", "systemd", "system", "brisel-node.service"))


def bundle_node(run):
    """The same sandbox, the program run from a bundle its user may replace:
    the update check does happen."""
    token = run.args.token_prefix + "serviceserviceservice02"
    state = run.state_dir("bundle-state", token)
    apps = os.path.join(state, "apps")
    shutil.copytree(os.path.join(run.args.build, "bundle", "brisel-node"),
                    os.path.join(apps, "brisel-node"), symlinks=True)
    for d, dirs, files in os.walk(apps):
        for name in [d] + [os.path.join(d, x) for x in dirs + files]:
            os.lchown(name, run.uid, run.gid)
    p, output = run.start_node(state, "/var/lib/brisel-node/apps/brisel-node/brisel-node",
                               timing="update_first_check=200ms")
    page = Page(state, output)
    if page.state()["update"].get("supported") is not True:
        fail("a bundle its user may write is not updatable: %s" % page.state()["update"])
    page.post("updateCheck")
    if not eventually(lambda: page.state()["update"].get("status") == "failed"):
        fail("the bundle did not look for an update: %s" % page.state()["update"])
    log("the bundle in the same sandbox looked for one:", page.state()["update"])
    run.stop(p, output)


def main():
    ap = argparse.ArgumentParser()
    for a in ("source", "build", "devhub", "token-prefix"):
        ap.add_argument("--" + a, required=True)
    # Without strace: the sanitizers' runtime makes calls of its own (leak
    # checks trace the process's threads, which a traced process cannot).
    ap.add_argument("--no-trace", action="store_true")
    args = ap.parse_args()
    if os.geteuid() != 0:
        skip("needs root")
    for tool in ("unshare", "setpriv", "findmnt", "strace", "systemd-analyze", "dbus-daemon"):
        if not shutil.which(tool):
            skip("needs " + tool)
    work = tempfile.mkdtemp(prefix="brisel-service-e2e-")
    os.chmod(work, 0o755)
    run = Run(args, work)
    try:
        subprocess.run(["cmake", "--install", args.build, "--prefix", run.root], check=True,
                       stdout=subprocess.DEVNULL)
        run.start_hub()
        run.start_bus()
        target = EchoTarget()
        packaged_node(run, target)
        bundle_node(run)
    finally:
        run.stop_all()
        shutil.rmtree(work, ignore_errors=True)
    log("all passed")


if __name__ == "__main__":
    main()
