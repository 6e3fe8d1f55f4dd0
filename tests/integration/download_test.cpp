// The package download against real loopback servers: the entry's bounds
// checked before any request, the status, the length and digest proof, and
// a server that stops sending in the middle of the body.
#include "update/download.hpp"
#include "support/per_test_dir.hpp"
#include "support/test_files.hpp"

#include <gtest/gtest.h>

#include <atomic>
#include <filesystem>
#include <fstream>
#include <thread>

#include "net/http_client.hpp"
#include "release_signing.hpp"
#include "support/loopback_http_server.hpp"
#include "support/test_data.hpp"
#include "update/update_errors.hpp"

namespace brisel::update {
namespace {

namespace fs = std::filesystem;
using test::read_file;
using namespace std::chrono_literals;

// Fixture for the tests below: `package_` holds the bytes a correct server sends, `entry()`
// describes them, and `get()` downloads into `file()`. A test spoils either the entry or the
// server's answer and leaves the other intact.
class Download : public ::testing::Test {
 protected:
  void SetUp() override {
    fs::create_directories(dir_);
    const auto p = test::pattern(100'000, 7);
    package_.assign(p.begin(), p.end());
  }

  // Size and digest are computed from `package_`, so the entry matches by construction and a test
  // changes just the field it is about.
  UpdateFile entry() const {
    return {"p.zip", release::sha256_hex(package_), static_cast<std::int64_t>(package_.size())};
  }
  // The path is separate from the entry, so one correct entry can be held against a wrong body. A
  // false result means success.
  std::error_code get(std::uint16_t port, const UpdateFile& e, std::string path = "/p.zip",
                      Duration deadline = 10s) {
    DownloadOptions o;
    o.url = "http://127.0.0.1:" + std::to_string(port) + path;
    o.user_agent = "brisel-node/0.7.0";
    o.file = file();
    o.deadline = deadline;
    return download(o, e);
  }
  fs::path file() const { return dir_ / "p.zip"; }

  test::TempDir dir_ = test::per_test_dir("download");
  std::string package_;
};

// Content-Length is that of the body sent, so a longer or shorter body is still well-formed HTTP
// and can be refused only against the entry.
std::string answer(int status, std::string_view body) {
  return "HTTP/1.1 " + std::to_string(status) +
         " X\r\nContent-Length: " + std::to_string(body.size()) + "\r\nConnection: close\r\n\r\n" +
         std::string(body);
}

TEST_F(Download, ProvedByLengthAndDigest) {
  test::LoopbackHttpServer server([&](const test::LoopbackHttpServer::Seen& s) {
    // The space after the path makes the match cover the whole path.
    if (s.head.starts_with("GET /p.zip ")) return answer(200, package_);
    if (s.head.starts_with("GET /longer ")) return answer(200, package_ + "x");
    if (s.head.starts_with("GET /shorter "))
      return answer(200, std::string_view(package_).substr(0, package_.size() - 1));
    if (s.head.starts_with("GET /empty ")) return answer(200, "");
    return answer(404, "no such package");
  });
  // Fatal on failure, since the lines below read the file and the first request seen.
  ASSERT_FALSE(get(server.port(), entry()));
  EXPECT_EQ(read_file(file()), package_);
  // The mask leaves out the set-id and sticky bits; the rest must be exactly 0700.
  EXPECT_EQ(fs::status(file()).permissions() & fs::perms::all, fs::perms::owner_all);
  EXPECT_NE(server.seen().front().head.find("\r\nUser-Agent: brisel-node/0.7.0\r\n"),
            std::string::npos);

  // The digest's hex digits must match in either case.
  UpdateFile upper = entry();
  for (char& c : upper.sha256) c = static_cast<char>(std::toupper(static_cast<unsigned char>(c)));
  EXPECT_FALSE(get(server.port(), upper));

  UpdateFile wrong_digest = entry();
  // Swaps one hex digit for another, so the digest keeps its length and passes the entry's bounds;
  // the comparison itself must fail.
  wrong_digest.sha256[0] = wrong_digest.sha256[0] == '0' ? '1' : '0';
  for (const auto& [path, e] : {std::pair{"/longer", entry()}, std::pair{"/shorter", entry()},
                                std::pair{"/empty", entry()}, std::pair{"/p.zip", wrong_digest}}) {
    // A wrong length gives the same error as a wrong digest. The good download above left a file
    // here, so the first round also shows that an older file does not survive a failure.
    EXPECT_EQ(get(server.port(), e, path), UpdateErrc::kChecksumMismatch) << path;
    EXPECT_FALSE(fs::exists(file())) << path;
  }

  const std::error_code missing = get(server.port(), entry(), "/gone");
  EXPECT_EQ(missing, download_status_error(404));
  EXPECT_EQ(missing.message(), "download_status_404");
  EXPECT_FALSE(fs::exists(file()));
}

TEST_F(Download, EntryBoundsAskNothing) {
  test::LoopbackHttpServer server(
      [&](const test::LoopbackHttpServer::Seen&) { return answer(200, package_); });
  UpdateFile e = entry();
  e.size = 0;
  EXPECT_EQ(get(server.port(), e), UpdateErrc::kBadManifestEntry);
  e.size = kMaxPackageSize + 1;
  EXPECT_EQ(get(server.port(), e), UpdateErrc::kBadManifestEntry);
  // Starts again from a good entry, so that the digest, one digit short, is the sole fault.
  e = entry();
  e.sha256.pop_back();
  EXPECT_EQ(get(server.port(), e), UpdateErrc::kBadManifestEntry);
  EXPECT_TRUE(server.seen().empty());
  EXPECT_FALSE(fs::exists(file()));
}

// Sends the head and half of the body, then nothing until the client leaves.
TEST_F(Download, StalledServerMeetsTheDeadline) {
  const int fd = ::socket(AF_INET, SOCK_STREAM | SOCK_CLOEXEC, 0);
  sockaddr_in a{};
  a.sin_family = AF_INET;
  a.sin_addr.s_addr = htonl(INADDR_LOOPBACK);
  socklen_t len = sizeof a;
  ASSERT_EQ(::bind(fd, reinterpret_cast<sockaddr*>(&a), len), 0);
  ASSERT_EQ(::listen(fd, 1), 0);
  // The port was bound as 0; this reads back the one the kernel chose. The socket already listens,
  // so the client can connect before the thread reaches accept.
  ASSERT_EQ(::getsockname(fd, reinterpret_cast<sockaddr*>(&a), &len), 0);
  std::thread server([&] {
    const int c = ::accept4(fd, nullptr, nullptr, SOCK_CLOEXEC);
    // Announces 100,000 bytes but carries 50,000.
    const std::string head =
        "HTTP/1.1 200 OK\r\nContent-Length: " + std::to_string(package_.size()) + "\r\n\r\n" +
        package_.substr(0, package_.size() / 2);
    ::send(c, head.data(), head.size(), MSG_NOSIGNAL);
    char buf[4096];
    // Keeps the connection open, so the client meets silence and not an early end of the body.
    while (::recv(c, buf, sizeof buf, 0) > 0) {
    }
    ::close(c);
  });
  const auto start = std::chrono::steady_clock::now();
  EXPECT_EQ(get(ntohs(a.sin_port), entry(), "/p.zip", 500ms), net::HttpErrc::kTimeout);
  // Well above the 500 ms deadline, yet below the 10 s default, to allow for a slow machine.
  EXPECT_LT(std::chrono::steady_clock::now() - start, 5s);
  // What came stays: a partial package file.
  EXPECT_EQ(read_file(file()), package_.substr(0, package_.size() / 2));
  // Returns once the client's side is closed, which ends the receive loop.
  server.join();
  ::close(fd);
}

}  // namespace
}  // namespace brisel::update
