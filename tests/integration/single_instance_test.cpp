// The single-instance functions against real loopback servers: the instance
// file, the proof a running instance gives, the show request, and the
// browser opener with a fake command.
#include "host/single_instance.hpp"

#include <gtest/gtest.h>
#include <sys/stat.h>
#include <sys/wait.h>
#include <unistd.h>

#include <atomic>
#include <cctype>
#include <cstdlib>
#include <filesystem>
#include <fstream>
#include <functional>
#include <mutex>
#include <sstream>
#include <string>
#include <thread>
#include <vector>

#include "host/browser.hpp"
#include "support/loopback_http_server.hpp"
#include "support/per_test_dir.hpp"
#include "support/test_files.hpp"

namespace brisel::host {
namespace {

using test::LoopbackHttpServer;

namespace fs = std::filesystem;
using test::read_file;
using namespace std::chrono_literals;

// Builds a complete reply with a fixed two-byte body, so Content-Length 2 matches "ok" whatever
// the status. Callers vary the status alone, and a client can tell where the body ends without
// waiting for the connection to close.
std::string answer(int status) {
  return "HTTP/1.1 " + std::to_string(status) + " X\r\nContent-Length: 2\r\n\r\nok";
}

// Replaces whatever the file held. The stream is a temporary, so it is flushed and closed before
// the function returns, and a caller may read, chmod or execute the file straight away.
void write_file(const fs::path& p, const std::string& text) {
  std::ofstream(p, std::ios::binary) << text;
}

// A loopback port on which nothing listens (any more).
std::uint16_t closed_port() {
  // The port is left at zero in the address, so bind lets the kernel choose a free one. The socket
  // never listens, and closing it gives the port back, so a later connection to that number should
  // be refused.
  const int fd = ::socket(AF_INET, SOCK_STREAM | SOCK_CLOEXEC, 0);
  sockaddr_in a{};
  a.sin_family = AF_INET;
  a.sin_addr.s_addr = htonl(INADDR_LOOPBACK);
  // In and out value for getsockname, which writes the chosen port into the same structure. The
  // port is in network byte order there, hence the ntohs on return.
  socklen_t len = sizeof a;
  ::bind(fd, reinterpret_cast<sockaddr*>(&a), len);
  ::getsockname(fd, reinterpret_cast<sockaddr*>(&a), &len);
  ::close(fd);
  return ntohs(a.sin_port);
}

// The path segment is the same 32 digits as kSecret below. A server made with proving(kSecret)
// therefore matches a URL from here, and the two must be changed together.
std::string page_url(std::uint16_t port) {
  return "http://127.0.0.1:" + std::to_string(port) + "/0123456789abcdef0123456789abcdef/";
}

// Time limit for a single probe. Most servers here answer at once on loopback, so it is an upper
// bound rather than a wait; the silent-instance test passes a shorter one because it has to run
// the limit out.
constexpr Duration kProbe = 1s;

// An empty result stands for "no usable URL". The member name matches in any case, and with both
// "Url" and "url" present the result is "b". A value that is not a non-empty string, a top level
// that is not an object, an unclosed object, or anything but white space after the object gives
// the empty result.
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
  const auto dir = test::per_test_dir("instance");
  const fs::path file = instance_file(dir.path());
  EXPECT_EQ(file, dir.path() / "instance.json");
  // The old text is longer than the new and, after the chmod, readable by all. Writing over it in
  // place would leave a tail behind or keep mode 0644, so the content and mode checks below would
  // both notice.
  write_file(file, "old content that is longer than the new one ............................");
  ::chmod(file.c_str(), 0644);

  const std::string url = page_url(4242);
  // The result converts to true on failure, so ASSERT_FALSE here means the write succeeded. The
  // same reading holds for remove_instance_file.
  ASSERT_FALSE(write_instance_file(dir.path(), url));
  EXPECT_EQ(read_file(file), "{\"url\":\"" + url + "\"}");
  EXPECT_EQ(read_instance_url(read_file(file)), url);
  struct stat st {};
  ASSERT_EQ(::stat(file.c_str(), &st), 0);
  // The mask keeps the permission bits together with setuid, setgid and sticky, so the comparison
  // demands exactly owner read and write and nothing more.
  EXPECT_EQ(st.st_mode & 07777, 0600u);
  EXPECT_EQ(std::distance(fs::directory_iterator(dir.path()), fs::directory_iterator()), 1)
      << "no temporary file stays behind";

  EXPECT_FALSE(remove_instance_file(dir.path()));
  EXPECT_FALSE(fs::exists(file));
  EXPECT_FALSE(remove_instance_file(dir.path())) << "a missing file counts as removed";
  // The directory itself does not exist here, and the write must report that as an error instead
  // of creating it.
  EXPECT_TRUE(write_instance_file(dir.path() / "missing", url));
}

constexpr std::string_view kSecret = "0123456789abcdef0123456789abcdef";

// The nonce of a proof request's head ("GET /api/instance?nonce=N HTTP/1.1");
// empty for any other request.
std::string nonce_of(const std::string& head) {
  // The prefix is 24 characters long. With a 32-digit nonce the next space is at index 56, and 56
  // - 24 = 32 is the length cut out. If no space follows, the length is huge and substr stops at
  // the end of the head.
  const std::string start = "GET /api/instance?nonce=";
  if (!head.starts_with(start)) return {};
  return head.substr(start.size(), head.find(' ', start.size()) - start.size());
}

// What an instance whose secret is `secret` answers: the proof for the nonce,
// 404 to anything else.
LoopbackHttpServer::Handler proving(std::string secret) {
  // The secret is captured by value because the server calls this handler long after proving() has
  // returned and its parameter is gone.
  return [secret](const LoopbackHttpServer::Seen& seen) {
    const std::string nonce = nonce_of(seen.head);
    if (nonce.empty()) return answer(404);
    const std::string proof = instance_proof(secret, nonce);
    return "HTTP/1.1 200 OK\r\nContent-Length: " + std::to_string(proof.size()) + "\r\n\r\n" +
           proof;
  };
}

// Covers both halves of the exchange: instance_proof makes the answer and check_instance_proof
// judges it. The check has to refuse malformed input as well as a wrong proof, and it compares the
// answer exactly, without trimming or folding case.
TEST(InstanceProof, OnlyTheRightKeyAndNonceProve) {
  const std::string nonce = "00112233445566778899aabbccddeeff";
  // Pinned: the proof's form is what one version asks of another.
  const std::string good = "e3abdab520271d864848289e859e971f6e927e987347d161537898ec74254ac2";
  EXPECT_EQ(instance_proof(kSecret, nonce), good);
  std::string upper = good;
  for (char& c : upper) c = static_cast<char>(std::toupper(static_cast<unsigned char>(c)));
  // In the rows with a short or upper-case nonce, the answer is computed from that same nonce. The
  // proof would match, so the refusal can only come from the check on the nonce's form. The wrong
  // key and the wrong nonce differ from the right ones in their last digit alone.
  const struct {
    const char* name;
    std::string secret, nonce, answer;
    bool proven;
  } cases[] = {
      {"right", std::string(kSecret), nonce, good, true},
      {"wrong key", "0123456789abcdef0123456789abcdee", nonce, good, false},
      {"empty key", "", nonce, instance_proof("", nonce), false},
      {"wrong nonce", std::string(kSecret), "00112233445566778899aabbccddeefe", good, false},
      {"nonce too short", std::string(kSecret), "0011", instance_proof(kSecret, "0011"), false},
      {"nonce not lower-case hex", std::string(kSecret), "00112233445566778899AABBCCDDEEFF",
       instance_proof(kSecret, "00112233445566778899AABBCCDDEEFF"), false},
      {"empty answer", std::string(kSecret), nonce, "", false},
      {"answer cut short", std::string(kSecret), nonce, good.substr(0, 63), false},
      {"answer with a line feed", std::string(kSecret), nonce, good + "\n", false},
      {"answer in capitals", std::string(kSecret), nonce, upper, false},
      {"the plain ok of a liveness probe", std::string(kSecret), nonce, "ok", false},
      {"the secret itself", std::string(kSecret), nonce, std::string(kSecret), false},
  };
  for (const auto& c : cases) {
    EXPECT_EQ(check_instance_proof(c.secret, c.nonce, c.answer), c.proven) << c.name;
  }
  // 128 digits is the longest nonce accepted; one more is refused.
  EXPECT_TRUE(valid_nonce(std::string(128, 'a')));
  EXPECT_FALSE(valid_nonce(std::string(129, 'a')));
}

// A page URL must be plain http with a host, then exactly one non-empty path segment closed by a
// slash. The origin comes back without its trailing slash and the secret without either slash, so
// "/ab/" gives "ab".
TEST(InstanceProof, SplitsPageUrls) {
  const struct {
    const char* url;
    bool ok;
    const char* origin;
    const char* secret;
  } cases[] = {
      {"http://127.0.0.1:41234/0123456789abcdef0123456789abcdef/", true, "http://127.0.0.1:41234",
       "0123456789abcdef0123456789abcdef"},
      {"http://127.0.0.1:41234/ab/", true, "http://127.0.0.1:41234", "ab"},
      {"http://127.0.0.1:41234//", false, "", ""},
      {"http://127.0.0.1:41234/", false, "", ""},
      {"http://127.0.0.1:41234/ab", false, "", ""},
      {"http://127.0.0.1:41234/a/b/", false, "", ""},
      {"https://127.0.0.1:41234/ab/", false, "", ""},
      {"http:///ab/", false, "", ""},
      {"", false, "", ""},
  };
  for (const auto& c : cases) {
    std::string origin;
    std::string secret;
    // An assertion rather than an expectation, since the origin and secret compared below mean
    // something only when the split went as the row says.
    ASSERT_EQ(split_page_url(c.url, origin, secret), c.ok) << c.url;
    if (!c.ok) continue;
    EXPECT_EQ(origin, c.origin) << c.url;
    EXPECT_EQ(secret, c.secret) << c.url;
  }
}

// Only an instance that proves it knows the secret counts as running; a
// program on the port of a stale file that answers 200 to anything does not,
// and it never sees the secret.
TEST(RunningInstance, AnswersOnlyForAnInstanceThatProvesItself) {
  LoopbackHttpServer instance(proving(std::string(kSecret)));
  LoopbackHttpServer yes_server([](const LoopbackHttpServer::Seen&) { return answer(200); });
  LoopbackHttpServer other_secret(proving("fedcba9876543210fedcba9876543210"));
  LoopbackHttpServer other_server([](const LoopbackHttpServer::Seen&) { return answer(404); });
  // A real proof in an answer cut short is no answer.
  LoopbackHttpServer cut_server([](const LoopbackHttpServer::Seen& seen) {
    // The head promises 100 bytes but the proof is 64 characters, so the body ends early. The
    // proof itself is correct for the nonce, which leaves the missing bytes as the only ground for
    // refusing it.
    return "HTTP/1.1 200 OK\r\nContent-Length: 100\r\n\r\n" +
           instance_proof(kSecret, nonce_of(seen.head));
  });
  // The files are written by hand rather than with write_instance_file, so that rows can hold text
  // that function would not produce: a number for the URL, an empty one, or the member name in
  // capitals.
  const struct {
    const char* name;
    std::optional<std::string> file;  // none: no instance file
    bool running;
  } cases[] = {
      {"no file", std::nullopt, false},
      {"stale port", "{\"url\":\"" + page_url(closed_port()) + "\"}", false},
      {"another program answering 200 to anything",
       "{\"url\":\"" + page_url(yes_server.port()) + "\"}", false},
      {"an instance with another secret", "{\"url\":\"" + page_url(other_secret.port()) + "\"}",
       false},
      {"another program answering 404", "{\"url\":\"" + page_url(other_server.port()) + "\"}",
       false},
      {"body cut short", "{\"url\":\"" + page_url(cut_server.port()) + "\"}", false},
      {"number for url", R"({"url":8080})", false},
      {"empty url", R"({"url":""})", false},
      {"url without a secret",
       "{\"url\":\"http://127.0.0.1:" + std::to_string(instance.port()) + "/\"}", false},
      {"running instance", "{\"url\":\"" + page_url(instance.port()) + "\"}", true},
      {"running instance, capital URL", "{\"URL\":\"" + page_url(instance.port()) + "\"}", true},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.name);
    const auto dir = test::per_test_dir("instance");
    if (c.file) write_file(instance_file(dir.path()), *c.file);
    const std::string got = running_instance(dir.path(), kProbe);
    // A running instance is reported by the URL in its file, and every other case by an empty
    // string. The optional is read only in rows marked running, which all have a file.
    EXPECT_EQ(got, c.running ? read_instance_url(*c.file) : "");
  }
  // Runs after all the probes, over what the servers recorded. The secret is part of the URL in
  // the file, so its absence from the heads shows that the probe used the origin alone.
  for (LoopbackHttpServer* server : {&instance, &yes_server, &other_secret, &cut_server}) {
    for (const auto& seen : server->seen()) {
      EXPECT_EQ(seen.head.find(kSecret), std::string::npos) << seen.head;
      EXPECT_EQ(nonce_of(seen.head).size(), 32u) << seen.head;
      EXPECT_NE(seen.head.find("\r\nHost: 127.0.0.1:" + std::to_string(server->port()) + "\r\n"),
                std::string::npos)
          << seen.head;
    }
  }
  // Each probe asks with a nonce of its own.
  const auto seen = instance.seen();
  // Two rows are meant to reach this server, the lower-case and the capital URL. The row without a
  // secret names the same port, so a count of two also shows that such a URL is turned down before
  // any request is sent.
  ASSERT_EQ(seen.size(), 2u);
  EXPECT_NE(nonce_of(seen[0].head), nonce_of(seen[1].head));
}

// Waiting for a previous version to go, anything that still answers counts,
// a version that cannot prove itself too; the secret is not sent either.
TEST(InstanceAnswers, AnyAnswerAtTheAddressCounts) {
  // This server gives no proof, so running_instance would call it absent. instance_answers asks
  // the weaker question of whether anything replies, and the 404 is enough for it.
  LoopbackHttpServer other_server([](const LoopbackHttpServer::Seen&) { return answer(404); });
  const struct {
    const char* name;
    std::optional<std::string> file;
    bool answers;
  } cases[] = {
      {"no file", std::nullopt, false},
      {"stale port", "{\"url\":\"" + page_url(closed_port()) + "\"}", false},
      {"an answer of 404", "{\"url\":\"" + page_url(other_server.port()) + "\"}", true},
      {"unusable file", R"({"url":5})", false},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.name);
    const auto dir = test::per_test_dir("instance");
    if (c.file) write_file(instance_file(dir.path()), *c.file);
    EXPECT_EQ(instance_answers(dir.path(), kProbe), c.answers);
  }
  for (const auto& seen : other_server.seen()) {
    EXPECT_EQ(seen.head.find(kSecret), std::string::npos) << seen.head;
  }
}

TEST(RunningInstance, IgnoresEnvironmentProxy) {
  LoopbackHttpServer instance(proving(std::string(kSecret)));
  const auto dir = test::per_test_dir("instance");
  ASSERT_FALSE(write_instance_file(dir.path(), page_url(instance.port())));
  // The proxy address is a port where nothing listens. A probe that honoured these variables would
  // fail to connect, so getting the URL back shows that it went to the instance directly.
  const std::string proxy = "http://127.0.0.1:" + std::to_string(closed_port());
  ::setenv("http_proxy", proxy.c_str(), 1);
  ::setenv("all_proxy", proxy.c_str(), 1);
  // The result is kept and compared only after the variables are cleared, so they do not stay set
  // for later tests in this process.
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
  // Listening is enough for the kernel to complete connections. Without an accept no reply ever
  // comes, so the probe connects and must then be ended by its own time limit.
  ASSERT_EQ(::listen(fd, 4), 0);
  ::getsockname(fd, reinterpret_cast<sockaddr*>(&a), &len);
  const auto dir = test::per_test_dir("instance");
  ASSERT_FALSE(write_instance_file(dir.path(), page_url(ntohs(a.sin_port))));
  // Unlike a 404, silence is no answer for either function, so both must give up here. Each call
  // has its own 200 ms limit.
  EXPECT_EQ(running_instance(dir.path(), 200ms), "");
  EXPECT_FALSE(instance_answers(dir.path(), 200ms));
  ::close(fd);
}

TEST(ShowRunning, TrueOnlyWhenTheInstanceAccepts) {
  // Only 200 counts as accepted. A server that replies with 403, 404 or 500 is alive but has not
  // shown its page.
  for (const int status : {200, 403, 404, 500}) {
    SCOPED_TRACE(status);
    LoopbackHttpServer server([status](const LoopbackHttpServer::Seen&) { return answer(status); });
    EXPECT_EQ(show_running(page_url(server.port()), kProbe), status == 200);
    const auto seen = server.seen();
    // One call makes one request, with no second try after a refusal.
    ASSERT_EQ(seen.size(), 1u);
    const std::string& head = seen[0].head;
    EXPECT_TRUE(head.starts_with("POST /0123456789abcdef0123456789abcdef/api/show HTTP/1.1\r\n"))
        << head;
    const auto x_brisel = head.find("\r\nX-Brisel: 1\r\n");
    const auto content_type = head.find("\r\nContent-Type: application/json\r\n");
    // Both positions must be known to exist before they are compared: npos is the largest value,
    // so a missing Content-Type would otherwise pass the order check below.
    ASSERT_NE(x_brisel, std::string::npos) << head;
    ASSERT_NE(content_type, std::string::npos) << head;
    EXPECT_LT(x_brisel, content_type) << head;
    // An Expect header would have the client hold the body back for an interim reply before
    // sending it.
    EXPECT_EQ(head.find("Expect:"), std::string::npos) << head;
    EXPECT_EQ(seen[0].body, "{}");
  }
  EXPECT_FALSE(show_running(page_url(closed_port()), kProbe));
  // With no URL there is nothing to ask, and the result is a plain false as for a refused
  // connection.
  EXPECT_FALSE(show_running("", kProbe));
}

// With WNOHANG, waitpid returns 0 while a child still runs and a process id for one that has ended
// but was not yet reaped. Only -1 with ECHILD means there are no children at all, so both a
// running opener and a zombie make this false.
bool no_children_left() {
  return ::waitpid(-1, nullptr, WNOHANG) == -1 && errno == ECHILD;
}

TEST(OpenBrowser, PassesTheUrlAsOneArgumentWithoutAShell) {
  const auto dir = test::per_test_dir("instance");
  const fs::path bin = dir.path() / "bin";
  fs::create_directory(bin);
  const fs::path record = dir.path() / "argv";
  const fs::path pwned = dir.path() / "pwned";
  // Records the argument count and the first argument, then renames the record
  // into place so that the test never reads it half written.
  // A stand-in for this system's opener, found first on PATH.
  const fs::path opener = bin / default_opener();
  // The script writes the argument count, a line feed, then the first argument with nothing after
  // it. A URL passed whole is recorded as "1\n" and the URL; one split at its space would give a
  // higher count.
  write_file(opener, "#!/bin/sh\n{ printf '%s\\n' \"$#\"; printf '%s' \"$1\"; } > '" +
                         record.string() + ".tmp' && mv '" + record.string() + ".tmp' '" +
                         record.string() + "'\n");
  fs::permissions(opener, fs::perms::owner_all);

  // Carries a space, both kinds of quote, a semicolon, a command substitution and backticks. If a
  // shell parsed it, one of the touch commands could create the file that the last check requires
  // to be absent.
  const std::string url = "http://127.0.0.1:1/a b/?q=\"x\"&r='y';touch " + pwned.string() +
                          ";$(touch " + pwned.string() + ")`touch " + pwned.string() + "`";
  // Copied into a string before setenv, because the pointer from getenv may not outlive a change
  // to the variable. An unset PATH is treated as empty.
  const std::string old_path = std::getenv("PATH") ? std::getenv("PATH") : "";
  ::setenv("PATH", (bin.string() + ":" + old_path).c_str(), 1);
  open_browser(url);
  ::setenv("PATH", old_path.c_str(), 1);
  EXPECT_TRUE(no_children_left()) << "the command must not stay our child";

  // The opener runs on its own after open_browser returns, so the test polls for the record, for
  // up to 500 times 10 ms, about five seconds.
  for (int i = 0; i < 500 && !fs::exists(record); ++i) std::this_thread::sleep_for(10ms);
  ASSERT_TRUE(fs::exists(record));
  EXPECT_EQ(read_file(record), "1\n" + url);
  EXPECT_FALSE(fs::exists(pwned));
}

// The page URL reaches the browser through a file only the user can read:
// the opener's command line names the file, never the secret.
TEST(OpenPage, OpensAPrivateFileThatForwardsToThePage) {
  const auto dir = test::per_test_dir("instance");
  const fs::path bin = dir.path() / "bin";
  fs::create_directory(bin);
  const fs::path record = dir.path() / "argv";
  // Records its arguments in the same way as the opener in the test above, but is handed over by
  // its full path, so PATH stays untouched here.
  write_file(bin / "opener", "#!/bin/sh\n{ printf '%s\\n' \"$#\"; printf '%s' \"$1\"; } > '" +
                                 record.string() + ".tmp' && mv '" + record.string() + ".tmp' '" +
                                 record.string() + "'\n");
  fs::permissions(bin / "opener", fs::perms::owner_all);
  const fs::path config = dir.path() / "config";
  fs::create_directory(config);
  const std::string url = page_url(4242);
  // An earlier file of the same name, readable by all, is replaced.
  write_file(config / "open-page.html", "old");
  ::chmod((config / "open-page.html").c_str(), 0644);

  open_page(config, url, (bin / "opener").string());
  for (int i = 0; i < 500 && !fs::exists(record); ++i) std::this_thread::sleep_for(10ms);
  ASSERT_TRUE(fs::exists(record));
  const fs::path page = config / "open-page.html";
  // The one argument is the path of the page file. The URL, and the secret in it, must not show up
  // in the command line.
  EXPECT_EQ(read_file(record), "1\n" + page.string());
  struct stat st {};
  ASSERT_EQ(::stat(page.c_str(), &st), 0);
  EXPECT_EQ(st.st_mode & 07777, 0600u);
  const std::string html = read_file(page);
  // The page forwards after zero seconds, and the link checked next gives the same URL to a
  // browser that does not follow the refresh.
  EXPECT_NE(html.find("<meta http-equiv=\"refresh\" content=\"0;url=" + url + "\">"),
            std::string::npos)
      << html;
  EXPECT_NE(html.find("<a href=\"" + url + "\">"), std::string::npos) << html;

  // The running instance's orderly end takes the page with it.
  ASSERT_FALSE(write_instance_file(config, url));
  // Removing the instance file must also delete the page, since the page holds the secret too.
  EXPECT_FALSE(remove_instance_file(config));
  EXPECT_FALSE(fs::exists(page));
}

TEST(OpenPage, UrlIsEscapedInThePage) {
  const auto dir = test::per_test_dir("instance");
  // The command does not exist, so no browser starts, yet the page must still be written for the
  // checks below to read.
  open_page(dir.path(), "http://127.0.0.1:1/\"><script>x('&')</script>/", "brisel-no-such-command");
  const std::string html = read_file(dir.path() / "open-page.html");
  EXPECT_EQ(html.find("<script>"), std::string::npos) << html;
  // Every special character is escaped exactly once: the quote mark, both angle brackets, the
  // apostrophe and the ampersand. Escaping ampersands last would turn the &#39; of the apostrophes
  // into &amp;#39; and fail here.
  EXPECT_NE(html.find("http://127.0.0.1:1/&quot;&gt;&lt;script&gt;x(&#39;&amp;&#39;)"),
            std::string::npos)
      << html;
}

// Two ways for the command to be missing: a bare name that a PATH search does not find, and a full
// path that leads nowhere. Neither may disturb the caller, and a failed start must not leave a
// child process behind either.
TEST(OpenBrowser, MissingCommandIsIgnored) {
  open_browser("http://127.0.0.1:1/", "brisel-no-such-command");
  open_browser("http://127.0.0.1:1/", "/nonexistent/dir/opener");
  EXPECT_TRUE(no_children_left());
}

}  // namespace
}  // namespace brisel::host
