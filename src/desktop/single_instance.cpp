#include "desktop/single_instance.hpp"

#include <fcntl.h>
#include <signal.h>
#include <sys/stat.h>
#include <sys/wait.h>
#include <unistd.h>

#include <boost/json/parse.hpp>
#include <cerrno>
#include <vector>

#include "net/http_client.hpp"
#include "util/files.hpp"
#include "util/json.hpp"

namespace brisel::desktop {
namespace {

// A real instance file is some 70 bytes.
constexpr std::size_t kMaxInstanceFileSize = std::size_t{64} * 1024;

// The status of a request to a running instance, which must answer within
// `probe`; 0 when the exchange fails.
int instance_request(const std::string& url, Duration probe, std::string method,
                     std::optional<std::string> body,
                     std::vector<std::pair<std::string, std::string>> headers) {
  net::Request req;
  req.method = std::move(method);
  req.url = url;
  req.headers = std::move(headers);
  req.body = std::move(body);
  req.deadline = probe;
  req.headers_only = true;
  // The instance listens on loopback; a proxy from the environment must not
  // stand in between.
  req.use_env_proxy = false;
  net::Response resp;
  if (net::exchange(req, resp)) return 0;
  return resp.status;
}

// `program` as an absolute path to run: through PATH when it holds no "/";
// empty when no executable file is found.
std::string resolve_program(const std::string& program) {
  if (program.empty()) return {};
  if (program.find('/') != std::string::npos) return program;
  const char* env = ::getenv("PATH");  // NOLINT(concurrency-mt-unsafe): nothing here sets it
  const std::string_view path =
      env != nullptr && *env != '\0' ? env : "/usr/local/bin:/usr/bin:/bin";
  std::size_t start = 0;
  while (start <= path.size()) {
    std::size_t end = path.find(':', start);
    if (end == std::string_view::npos) end = path.size();
    const std::string_view dir = path.substr(start, end - start);
    // An empty entry would mean the working directory; it is not searched.
    if (!dir.empty()) {
      std::string candidate = std::string(dir) + "/" + program;
      struct stat st {};
      if (::stat(candidate.c_str(), &st) == 0 && S_ISREG(st.st_mode) &&
          ::access(candidate.c_str(), X_OK) == 0)
        return candidate;
    }
    start = end + 1;
  }
  return {};
}

}  // namespace

std::filesystem::path instance_file(const std::filesystem::path& dir) {
  return dir / kInstanceFileName;
}

std::error_code write_instance_file(const std::filesystem::path& dir, std::string_view url) {
  json::Writer w;
  w.begin_object().key("url").string(url).end_object();
  return files::replace_file(instance_file(dir), w.str(), 0600);
}

std::error_code remove_instance_file(const std::filesystem::path& dir) {
  if (::unlink(instance_file(dir).c_str()) != 0 && errno != ENOENT) {
    return {errno, std::generic_category()};
  }
  return {};
}

std::string read_instance_url(std::string_view text) {
  boost::json::parse_options opts;
  opts.allow_invalid_utf8 = true;
  boost::json::error_code ec;
  // Unlike the lenient readers, the whole text must be the one object.
  const boost::json::value v = boost::json::parse(text, ec, {}, opts);
  if (ec || !v.is_object()) return {};
  std::string url;
  if (!json::read_string(v.get_object(), "url", url)) return {};
  return url;
}

std::string running_instance(const std::filesystem::path& dir, Duration probe) {
  bool truncated = false;
  const auto text = files::read_file(instance_file(dir), kMaxInstanceFileSize, &truncated);
  if (!text || truncated) return {};
  std::string url = read_instance_url(*text);
  if (url.empty()) return {};
  if (instance_request(url + "api/ping", probe, "GET", std::nullopt, {}) != 200) return {};
  return url;
}

bool show_running(const std::string& url, Duration probe) {
  if (url.empty()) return false;
  return instance_request(url + "api/show", probe, "POST", std::string("{}"),
                          {{"X-Brisel", "1"}, {"Content-Type", "application/json"}}) == 200;
}

void open_browser(const std::string& url) {
  open_browser(url, "xdg-open");
}

void open_browser(const std::string& url, const std::string& program) {
  std::string path = resolve_program(program);
  if (path.empty()) return;
  // Everything the children need is prepared here: between fork and exec a
  // child of a threaded process may only make async-signal-safe calls.
  std::string arg = url;
  char* const argv[] = {path.data(), arg.data(), nullptr};
  sigset_t no_signals;
  sigemptyset(&no_signals);
  struct sigaction default_action {};
  default_action.sa_handler = SIG_DFL;
  const long open_max = ::sysconf(_SC_OPEN_MAX);
  const int fd_limit = open_max > 0 && open_max < 65536 ? static_cast<int>(open_max) : 65536;

  const pid_t child = ::fork();
  if (child < 0) return;
  if (child == 0) {
    const pid_t grandchild = ::fork();
    if (grandchild == 0) {
      // The command outlives us: it gets its own session, a clean signal
      // state, and none of our descriptors (a listening socket it inherited
      // would keep our port open).
      ::setsid();
      ::sigaction(SIGPIPE, &default_action, nullptr);
      ::sigprocmask(SIG_SETMASK, &no_signals,
                    nullptr);  // NOLINT(concurrency-mt-unsafe): one thread here
      if (::close_range(3, ~0U, 0) != 0) {
        for (int fd = 3; fd < fd_limit; ++fd) ::close(fd);
      }
      ::execve(argv[0], argv, environ);
      ::_exit(127);
    }
    // The grandchild is orphaned at once and re-parented to the system's reaper.
    ::_exit(grandchild < 0 ? 1 : 0);
  }
  while (::waitpid(child, nullptr, 0) < 0 && errno == EINTR) {
  }
}

}  // namespace brisel::desktop
