// The HTTPS client trusts what the hub session trusts: OpenSSL's default
// verify paths as SSL_CERT_FILE and SSL_CERT_DIR set them, not the bundle
// libcurl was built with. Against a local HTTPS server (Python's http.server)
// whose certificate a throwaway CA signed.
#include <gtest/gtest.h>
#include <openssl/pem.h>
#include <openssl/x509.h>
#include <unistd.h>

#include <cstdio>
#include <filesystem>
#include <optional>
#include <string>

#include "net/http_client.hpp"
#include "support/child_process.hpp"
#include "support/test_files.hpp"

namespace brisel::net {
namespace {

namespace fs = std::filesystem;
using namespace std::chrono_literals;

// Binding to port 0 lets the kernel pick a free port, which the script prints once the listener is
// wrapped in TLS. The flush matters because Python buffers output that does not go to a terminal,
// and the test waits for that line. With -c, sys.argv[0] is "-c", so the certificate and the key
// are arguments 1 and 2.
constexpr const char* kServer = R"(
import http.server, ssl, sys
class Handler(http.server.BaseHTTPRequestHandler):
    def do_GET(self):
        body = b"trusted"
        self.send_response(200)
        self.send_header("Content-Length", str(len(body)))
        self.end_headers()
        self.wfile.write(body)
    def log_message(self, *args):
        pass
server = http.server.HTTPServer(("127.0.0.1", 0), Handler)
ctx = ssl.SSLContext(ssl.PROTOCOL_TLS_SERVER)
ctx.load_cert_chain(sys.argv[1], sys.argv[2])
server.socket = ctx.wrap_socket(server.socket, server_side=True)
print("port", server.server_address[1], flush=True)
server.serve_forever()
)";

// Sets or unsets an environment variable for the life of the object.
class EnvVar {
 public:
  EnvVar(const char* name, const std::optional<std::string>& value) : name_(name) {
    // Copied at once, since the setenv below may invalidate the pointer getenv returned.
    if (const char* old = std::getenv(name)) old_ = old;
    if (value) {
      ::setenv(name, value->c_str(), 1);
    } else {
      ::unsetenv(name);
    }
  }
  ~EnvVar() {
    // A variable that was unset is unset again rather than left as an empty string.
    if (old_) {
      ::setenv(name_, old_->c_str(), 1);
    } else {
      ::unsetenv(name_);
    }
  }
  // A copy would restore the same variable a second time.
  EnvVar(const EnvVar&) = delete;
  EnvVar& operator=(const EnvVar&) = delete;

 private:
  // Not owned: the name has to outlive the object, as the string literals used here do.
  const char* name_;
  std::optional<std::string> old_;
};

// The certificates are made once for the suite. The tests only read them, and each starts its own
// server.
class TrustStoreTest : public ::testing::Test {
 protected:
  static void SetUpTestSuite() {
    tmp_ = std::make_unique<test::TempDir>("trust");
    dir_ = tmp_->path();
    for (const char* ca : {"ca", "other"}) {
      test::ChildProcess mk({"/bin/bash", BRISEL_MAKE_CERT, (dir_ / ca).string()});
      ASSERT_EQ(mk.wait_exit(30s), 0);
    }
    // A hashed directory holding the test CA, as SSL_CERT_DIR expects it.
    fs::create_directories(dir_ / "hashed");
    FILE* f = std::fopen((dir_ / "ca" / "ca.pem").c_str(), "r");
    ASSERT_NE(f, nullptr);
    X509* cert = ::PEM_read_X509(f, nullptr, nullptr, nullptr);
    std::fclose(f);
    ASSERT_NE(cert, nullptr);
    char name[16];
    // OpenSSL looks a CA up in a directory by the hash of its subject name, as eight hex digits
    // and a counter that starts at 0. That is 10 characters and the terminator, so 16 bytes are
    // enough.
    std::snprintf(name, sizeof name, "%08lx.0", ::X509_subject_name_hash(cert));
    ::X509_free(cert);
    fs::copy_file(dir_ / "ca" / "ca.pem", dir_ / "hashed" / name);
    fs::create_directories(dir_ / "empty");
  }
  static void TearDownTestSuite() { tmp_.reset(); }

  static std::error_code get(std::uint16_t port, Response& out) {
    Request req;
    req.url = "https://127.0.0.1:" + std::to_string(port) + "/";
    req.deadline = 10s;
    // A proxy set in the machine's environment must not come between the client and the loopback
    // server.
    req.use_env_proxy = false;
    return exchange(req, out);
  }

  static inline std::unique_ptr<test::TempDir> tmp_;
  static inline fs::path dir_;
};

TEST_F(TrustStoreTest, HttpsClientTrustsWhatTheEnvironmentNames) {
  test::ChildProcess server({"/usr/bin/python3", "-c", kServer,
                             (dir_ / "ca" / "server.pem").string(),
                             (dir_ / "ca" / "server.key").string()});
  const auto line = server.wait_line("port ");
  ASSERT_TRUE(line.has_value());
  // "port 43123" gives 43123: the prefix is five characters long.
  const auto port = static_cast<std::uint16_t>(std::stoi(line->substr(5)));

  struct Case {
    const char* what;
    std::optional<std::string> file;
    std::optional<std::string> dir;
    bool trusted;
  };
  // Names a directory without certificates, so that in the SSL_CERT_FILE cases the file alone
  // decides.
  const std::string empty = (dir_ / "empty").string();
  const Case cases[] = {
      {"the test CA as SSL_CERT_FILE", (dir_ / "ca" / "ca.pem").string(), empty, true},
      {"another CA as SSL_CERT_FILE", (dir_ / "other" / "ca.pem").string(), empty, false},
      {"the test CA in SSL_CERT_DIR", "/nonexistent.pem", (dir_ / "hashed").string(), true},
      {"the test CA in a list in SSL_CERT_DIR", "/nonexistent.pem",
       empty + ":" + (dir_ / "hashed").string(), true},
      {"only the system's store", std::nullopt, std::nullopt, false},
  };
  // One server process serves all the cases. A handshake the client breaks off raises an OSError
  // in accept, which Python's server loop drops before it goes on.
  for (const Case& c : cases) {
    SCOPED_TRACE(c.what);
    // Both variables are set before the request and restored at the end of each pass, also when an
    // ASSERT returns early.
    const EnvVar file("SSL_CERT_FILE", c.file);
    const EnvVar dir("SSL_CERT_DIR", c.dir);
    Response r;
    const std::error_code ec = get(port, r);
    if (c.trusted) {
      ASSERT_FALSE(ec) << ec.message();
      EXPECT_EQ(r.status, 200);
      EXPECT_EQ(r.body, "trusted");
    } else {
      // An untrusted certificate ends the exchange before any HTTP status exists, so it shows as a
      // transport error.
      EXPECT_EQ(ec, make_error_code(HttpErrc::kTransport));
    }
  }
}

}  // namespace
}  // namespace brisel::net
