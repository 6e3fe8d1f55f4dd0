// The single-instance functions against real loopback servers, and the
// browser opener with a fake command on PATH.
#include "desktop/single_instance.hpp"

#include <gtest/gtest.h>
#include <sys/stat.h>
#include <sys/wait.h>
#include <unistd.h>

#include <atomic>
#include <cstdlib>
#include <filesystem>
#include <fstream>
#include <functional>
#include <mutex>
#include <sstream>
#include <string>
#include <thread>
#include <vector>
#include "support/loopback_http_server.hpp"

namespace brisel::desktop {
namespace {

using test::LoopbackHttpServer;

namespace fs = std::filesystem;
using namespace std::chrono_literals;

std::string answer(int status) {
  return "HTTP/1.1 " + std::to_string(status) + " X\r\nContent-Length: 2\r\n\r\nok";
}

class TempDir {
 public:
  TempDir() {
    std::string t = (fs::temp_directory_path() / "brisel-instance-XXXXXX").string();
    if (::mkdtemp(t.data()) == nullptr) throw std::runtime_error("mkdtemp");
    path_ = t;
  }
  ~TempDir() {
    std::error_code ec;
    fs::remove_all(path_, ec);
  }
  const fs::path& path() const { return path_; }

 private:
  fs::path path_;
};

std::string read_file(const fs::path& p) {
  std::ifstream in(p, std::ios::binary);
  std::stringstream ss;
  ss << in.rdbuf();
  return ss.str();
}

void write_file(const fs::path& p, const std::string& text) {
  std::ofstream(p, std::ios::binary) << text;
}

// A loopback port on which nothing listens (any more).
std::uint16_t closed_port() {
  const int fd = ::socket(AF_INET, SOCK_STREAM | SOCK_CLOEXEC, 0);
  sockaddr_in a{};
  a.sin_family = AF_INET;
  a.sin_addr.s_addr = htonl(INADDR_LOOPBACK);
  socklen_t len = sizeof a;
  ::bind(fd, reinterpret_cast<sockaddr*>(&a), len);
  ::getsockname(fd, reinterpret_cast<sockaddr*>(&a), &len);
  ::close(fd);
  return ntohs(a.sin_port);
}

std::string page_url(std::uint16_t port) {
  return "http://127.0.0.1:" + std::to_string(port) + "/0123456789abcdef0123456789abcdef/";
}

constexpr Duration kProbe = 1s;

TEST(InstanceFile, ReadsOnlyAUsableUrl) {
  const struct {
    const char* text;
    const char* want;
  } cases[] = {
      {R"({"url":"http://127.0.0.1:5/ab/"})", "http://127.0.0.1:5/ab/"},
      {" \n\t{\"URL\":\"http://x/\",\"other\":[1]}\r\n ", "http://x/"},
      {R"({"Url":"a","url":"b"})", "b"},
      {R"({"url":5})", ""},
      {R"({"url":""})", ""},
      {R"({"url":null})", ""},
      {R"({"other":"http://x/"})", ""},
      {R"(["http://x/"])", ""},
      {R"("http://x/")", ""},
      {R"({"url":"http://x/"} x)", ""},
      {R"({"url":"http://x/"}{})", ""},
      {R"({"url":"http://x/")", ""},
      {"", ""},
  };
  for (const auto& c : cases) EXPECT_EQ(read_instance_url(c.text), c.want) << c.text;
}

TEST(InstanceFile, WritesCompactPrivateFileAndReplacesIt) {
  TempDir dir;
  const fs::path file = instance_file(dir.path());
  EXPECT_EQ(file, dir.path() / "instance.json");
  write_file(file, "old content that is longer than the new one ............................");
  ::chmod(file.c_str(), 0644);

  const std::string url = page_url(4242);
  ASSERT_FALSE(write_instance_file(dir.path(), url));
  EXPECT_EQ(read_file(file), "{\"url\":\"" + url + "\"}");
  EXPECT_EQ(read_instance_url(read_file(file)), url);
  struct stat st {};
  ASSERT_EQ(::stat(file.c_str(), &st), 0);
  EXPECT_EQ(st.st_mode & 07777, 0600u);
  EXPECT_EQ(std::distance(fs::directory_iterator(dir.path()), fs::directory_iterator()), 1)
      << "no temporary file stays behind";

  EXPECT_FALSE(remove_instance_file(dir.path()));
  EXPECT_FALSE(fs::exists(file));
  EXPECT_FALSE(remove_instance_file(dir.path())) << "a missing file counts as removed";
  EXPECT_TRUE(write_instance_file(dir.path() / "missing", url));
}

TEST(RunningInstance, AnswersOnlyForAnInstanceThatSaysOk) {
  LoopbackHttpServer ok_server([](const LoopbackHttpServer::Seen&) { return answer(200); });
  LoopbackHttpServer other_server([](const LoopbackHttpServer::Seen&) { return answer(404); });
  // Only the status counts: an answer whose body is cut short still passes.
  LoopbackHttpServer cut_server([](const LoopbackHttpServer::Seen&) {
    return std::string("HTTP/1.1 200 OK\r\nContent-Length: 100\r\n\r\nok");
  });
  const struct {
    const char* name;
    std::optional<std::string> file;  // none: no instance file
    bool running;
  } cases[] = {
      {"no file", std::nullopt, false},
      {"stale port", "{\"url\":\"" + page_url(closed_port()) + "\"}", false},
      {"another program answering 404", "{\"url\":\"" + page_url(other_server.port()) + "\"}",
       false},
      {"number for url", R"({"url":8080})", false},
      {"empty url", R"({"url":""})", false},
      {"running instance", "{\"url\":\"" + page_url(ok_server.port()) + "\"}", true},
      {"running instance, capital URL", "{\"URL\":\"" + page_url(ok_server.port()) + "\"}", true},
      {"body cut short", "{\"url\":\"" + page_url(cut_server.port()) + "\"}", true},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.name);
    TempDir dir;
    if (c.file) write_file(instance_file(dir.path()), *c.file);
    const std::string got = running_instance(dir.path(), kProbe);
    EXPECT_EQ(got, c.running ? read_instance_url(*c.file) : "");
  }
  const auto seen = ok_server.seen();
  ASSERT_EQ(seen.size(), 2u);
  EXPECT_TRUE(
      seen[0].head.starts_with("GET /0123456789abcdef0123456789abcdef/api/ping HTTP/1.1\r\n"))
      << seen[0].head;
}

TEST(RunningInstance, IgnoresEnvironmentProxy) {
  LoopbackHttpServer instance([](const LoopbackHttpServer::Seen&) { return answer(200); });
  TempDir dir;
  ASSERT_FALSE(write_instance_file(dir.path(), page_url(instance.port())));
  const std::string proxy = "http://127.0.0.1:" + std::to_string(closed_port());
  ::setenv("http_proxy", proxy.c_str(), 1);
  ::setenv("all_proxy", proxy.c_str(), 1);
  const std::string got = running_instance(dir.path(), kProbe);
  ::unsetenv("http_proxy");
  ::unsetenv("all_proxy");
  EXPECT_EQ(got, page_url(instance.port()));
}

TEST(RunningInstance, SilentInstanceCountsAsAbsent) {
  // Connections complete in the kernel's backlog but are never accepted.
  const int fd = ::socket(AF_INET, SOCK_STREAM | SOCK_CLOEXEC, 0);
  sockaddr_in a{};
  a.sin_family = AF_INET;
  a.sin_addr.s_addr = htonl(INADDR_LOOPBACK);
  socklen_t len = sizeof a;
  ASSERT_EQ(::bind(fd, reinterpret_cast<sockaddr*>(&a), len), 0);
  ASSERT_EQ(::listen(fd, 4), 0);
  ::getsockname(fd, reinterpret_cast<sockaddr*>(&a), &len);
  TempDir dir;
  ASSERT_FALSE(write_instance_file(dir.path(), page_url(ntohs(a.sin_port))));
  EXPECT_EQ(running_instance(dir.path(), 200ms), "");
  ::close(fd);
}

TEST(ShowRunning, TrueOnlyWhenTheInstanceAccepts) {
  for (const int status : {200, 403, 404, 500}) {
    SCOPED_TRACE(status);
    LoopbackHttpServer server([status](const LoopbackHttpServer::Seen&) { return answer(status); });
    EXPECT_EQ(show_running(page_url(server.port()), kProbe), status == 200);
    const auto seen = server.seen();
    ASSERT_EQ(seen.size(), 1u);
    const std::string& head = seen[0].head;
    EXPECT_TRUE(head.starts_with("POST /0123456789abcdef0123456789abcdef/api/show HTTP/1.1\r\n"))
        << head;
    const auto x_brisel = head.find("\r\nX-Brisel: 1\r\n");
    const auto content_type = head.find("\r\nContent-Type: application/json\r\n");
    ASSERT_NE(x_brisel, std::string::npos) << head;
    ASSERT_NE(content_type, std::string::npos) << head;
    EXPECT_LT(x_brisel, content_type) << head;
    EXPECT_EQ(head.find("Expect:"), std::string::npos) << head;
    EXPECT_EQ(seen[0].body, "{}");
  }
  EXPECT_FALSE(show_running(page_url(closed_port()), kProbe));
  EXPECT_FALSE(show_running("", kProbe));
}

bool no_children_left() {
  return ::waitpid(-1, nullptr, WNOHANG) == -1 && errno == ECHILD;
}

TEST(OpenBrowser, PassesTheUrlAsOneArgumentWithoutAShell) {
  TempDir dir;
  const fs::path bin = dir.path() / "bin";
  fs::create_directory(bin);
  const fs::path record = dir.path() / "argv";
  const fs::path pwned = dir.path() / "pwned";
  // Records the argument count and the first argument, then renames the record
  // into place so that the test never reads it half written.
  write_file(bin / "xdg-open", "#!/bin/sh\n{ printf '%s\\n' \"$#\"; printf '%s' \"$1\"; } > '" +
                                   record.string() + ".tmp' && mv '" + record.string() + ".tmp' '" +
                                   record.string() + "'\n");
  fs::permissions(bin / "xdg-open", fs::perms::owner_all);

  const std::string url = "http://127.0.0.1:1/a b/?q=\"x\"&r='y';touch " + pwned.string() +
                          ";$(touch " + pwned.string() + ")`touch " + pwned.string() + "`";
  const std::string old_path = std::getenv("PATH") ? std::getenv("PATH") : "";
  ::setenv("PATH", (bin.string() + ":" + old_path).c_str(), 1);
  open_browser(url);
  ::setenv("PATH", old_path.c_str(), 1);
  EXPECT_TRUE(no_children_left()) << "the command must not stay our child";

  for (int i = 0; i < 500 && !fs::exists(record); ++i) std::this_thread::sleep_for(10ms);
  ASSERT_TRUE(fs::exists(record));
  EXPECT_EQ(read_file(record), "1\n" + url);
  EXPECT_FALSE(fs::exists(pwned));
}

TEST(OpenBrowser, MissingCommandIsIgnored) {
  open_browser("http://127.0.0.1:1/", "brisel-no-such-command");
  open_browser("http://127.0.0.1:1/", "/nonexistent/dir/xdg-open");
  EXPECT_TRUE(no_children_left());
}

}  // namespace
}  // namespace brisel::desktop
