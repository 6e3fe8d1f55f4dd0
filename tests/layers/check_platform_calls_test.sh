#!/usr/bin/env bash
# The Linux-only-call check passes on the tree and on Linux files, comments
# and look-alikes, and fails on each wrong line of a table, naming it.
set -euo pipefail
root="$(cd "$(dirname "$0")/../.." && pwd)"
check="${root}/scripts/check-platform-calls"

"${check}" >/dev/null

tree="$(mktemp -d)"
trap 'rm -rf "${tree}"' EXIT
mkdir -p "${tree}/src/relay" "${tree}/src/host" "${tree}/src/platform/linux" "${tree}/tools/x"

# What may stand where it stands.
cat >"${tree}/src/relay/fine.cpp" <<'CODE'
// Not pipe2(), close_range() or "/proc/self/fd": macOS lacks them (xdg-open too).
/* epoll_wait(fd, events, 8, -1); SOCK_CLOEXEC */
#include <unistd.h>
extern char** environ;
void start(char** argv) { ::execve(argv[0], argv, environ); }
void move(std::list<int>& a, std::list<int>& b) { a.splice(a.end(), b); }
const int n = 1'000'000; const char q = '"'; const char* s = "pipe2(";
const char* raw = R"x(a "quote" and more)x"; const char* after = "fine";
const char* url = "https://example.org/proc/x"; // not the /proc file system
CODE
printf '#include <sys/epoll.h>\nint fd = ::pipe2(p, O_CLOEXEC) + close_range(3, ~0U, 0);\n' \
  >"${tree}/src/host/opener_linux.cpp"
printf 'int fd = ::socket(AF_NETLINK, SOCK_RAW | SOCK_CLOEXEC, 0);\nconst char* p = "/proc/self/exe";\n' \
  >"${tree}/src/platform/linux/watch.cpp"
out="$("${check}" --root "${tree}" 2>&1)" || {
  echo "check-platform-calls refused what may stand there: ${out}" >&2
  exit 1
}

# Each wrong line, alone in a shared file of its own: what the report must
# name at that file's second line.
cases=(
  '  if (pipe2(fds, O_CLOEXEC) != 0) return;|pipe2()'
  '  if (::close_range(3, ~0U, 0) != 0) return;|close_range()'
  '  const int c = ::accept4(fd, nullptr, nullptr, 0);|accept4()'
  '  const int fd = ::socket(AF_INET, SOCK_STREAM | SOCK_CLOEXEC, 0);|SOCK_CLOEXEC'
  '  ::send(fd, p, n, MSG_NOSIGNAL);|MSG_NOSIGNAL'
  '  const int fd = ::open(path, O_PATH);|O_PATH'
  '#include <sys/epoll.h>|<sys/epoll.h>'
  '#include <linux/rtnetlink.h>|<linux/rtnetlink.h>'
  '  std::ifstream in("/proc/self/status");|/proc'
  '  const char* dir = "/run/user";|/run'
  '  runner.run({"xdg-open", url});|xdg-open'
  '  ::execve(argv[0], argv, environ);|environ'
  '#ifdef __linux__|platform #if on __linux__'
  '#if defined(__APPLE__)|platform #if on __APPLE__'
)
for i in "${!cases[@]}"; do
  printf 'int a = 0;\n%s\n' "${cases[i]%|*}" >"${tree}/tools/x/wrong_${i}.cpp"
done
if out="$("${check}" --root "${tree}" 2>&1)"; then
  echo "check-platform-calls passed shared files with Linux-only lines" >&2
  exit 1
fi
for i in "${!cases[@]}"; do
  want="${cases[i]##*|}"
  grep -F "tools/x/wrong_${i}.cpp:2: " <<<"${out}" | grep -qF "${want}" || {
    echo "check-platform-calls did not name '${want}' at tools/x/wrong_${i}.cpp:2: ${out}" >&2
    exit 1
  }
done
if grep -qE "(fine|opener_linux|watch)\.cpp:" <<<"${out}"; then
  echo "check-platform-calls named a file that may hold what it holds: ${out}" >&2
  exit 1
fi
echo "check-platform-calls: passes the tree and Linux files, refuses Linux-only calls elsewhere"
