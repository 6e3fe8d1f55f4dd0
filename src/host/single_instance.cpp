#include "host/single_instance.hpp"

#include <unistd.h>

#include <openssl/crypto.h>
#include <openssl/evp.h>
#include <openssl/hmac.h>
#include <openssl/rand.h>

#include <array>
#include <boost/json/parse.hpp>
#include <cerrno>
#include <vector>

#include "host/browser.hpp"
#include "net/http_client.hpp"
#include "util/files.hpp"
#include "util/json.hpp"

namespace brisel::host {
namespace {

// A real instance file is some 70 bytes.
constexpr std::size_t kMaxInstanceFileSize = std::size_t{64} * 1024;
// A proof is 64 bytes; a longer answer is not one.
constexpr std::size_t kMaxProofAnswer = 256;
// The nonce a probe sends: 16 random bytes.
constexpr std::size_t kNonceBytes = 16;
// What the proof's hash covers besides the nonce, so that it can never stand
// for anything else keyed with the same secret.
constexpr std::string_view kProofLabel = "brisel-node instance proof\n";

bool is_lower_hex(std::string_view text) {
  for (const char c : text) {
    if (!((c >= '0' && c <= '9') || (c >= 'a' && c <= 'f'))) return false;
  }
  return true;
}

std::string hex(const unsigned char* bytes, std::size_t n) {
  static constexpr char kDigits[] = "0123456789abcdef";
  std::string out;
  out.reserve(2 * n);
  for (std::size_t i = 0; i < n; ++i) {
    out += kDigits[bytes[i] >> 4];
    out += kDigits[bytes[i] & 0xF];
  }
  return out;
}

// A fresh nonce; empty when the random source fails.
std::string fresh_nonce() {
  std::array<unsigned char, kNonceBytes> bytes{};
  if (RAND_bytes(bytes.data(), static_cast<int>(bytes.size())) != 1) return {};
  return hex(bytes.data(), bytes.size());
}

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

// Asks the instance at `origin` for its proof of a fresh nonce. The status
// (0 when the exchange fails) and whether the answer proves `secret`.
struct ProofAnswer {
  int status = 0;
  bool proven = false;
};
ProofAnswer ask_for_proof(const std::string& origin, const std::string& secret, Duration probe) {
  const std::string nonce = fresh_nonce();
  if (nonce.empty()) return {};
  net::Request req;
  req.url = origin + std::string(kInstanceProofPath) + "?nonce=" + nonce;
  req.deadline = probe;
  req.max_body = kMaxProofAnswer;
  // The instance listens on loopback; a proxy from the environment must not
  // stand in between.
  req.use_env_proxy = false;
  net::Response resp;
  if (net::exchange(req, resp)) return {};
  return {resp.status, resp.status == 200 && check_instance_proof(secret, nonce, resp.body)};
}

// The instance file's page URL split into its origin and secret; false when
// there is no usable file.
bool read_instance(const std::filesystem::path& dir, std::string& url, std::string& origin,
                   std::string& secret) {
  bool truncated = false;
  const auto text = files::read_file(instance_file(dir), kMaxInstanceFileSize, &truncated);
  if (!text || truncated) return false;
  url = read_instance_url(*text);
  return !url.empty() && split_page_url(url, origin, secret);
}

// `text` with the characters that mean something in HTML as references.
std::string html_escaped(std::string_view text) {
  std::string out;
  for (const char c : text) {
    switch (c) {
      case '&':
        out += "&amp;";
        break;
      case '<':
        out += "&lt;";
        break;
      case '>':
        out += "&gt;";
        break;
      case '"':
        out += "&quot;";
        break;
      case '\'':
        out += "&#39;";
        break;
      default:
        out += c;
    }
  }
  return out;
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
  (void)::unlink((dir / kOpenPageFileName).c_str());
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

bool split_page_url(std::string_view url, std::string& origin, std::string& secret) {
  constexpr std::string_view kScheme = "http://";
  if (!url.starts_with(kScheme) || !url.ends_with('/')) return false;
  const std::size_t slash = url.find('/', kScheme.size());
  if (slash == kScheme.size() || slash + 1 >= url.size()) return false;
  const std::string_view rest = url.substr(slash + 1, url.size() - slash - 2);
  if (rest.empty() || rest.find('/') != std::string_view::npos) return false;
  origin = std::string(url.substr(0, slash));
  secret = std::string(rest);
  return true;
}

bool valid_nonce(std::string_view nonce) {
  return nonce.size() >= 2 * kNonceBytes && nonce.size() <= 8 * kNonceBytes && is_lower_hex(nonce);
}

std::string instance_proof(std::string_view secret, std::string_view nonce) {
  std::string message(kProofLabel);
  message += nonce;
  std::array<unsigned char, EVP_MAX_MD_SIZE> mac{};
  unsigned int size = 0;
  if (HMAC(EVP_sha256(), secret.data(), static_cast<int>(secret.size()),
           reinterpret_cast<const unsigned char*>(message.data()), message.size(), mac.data(),
           &size) == nullptr) {
    return {};
  }
  return hex(mac.data(), size);
}

bool check_instance_proof(std::string_view secret, std::string_view nonce,
                          std::string_view answer) {
  if (secret.empty() || !valid_nonce(nonce)) return false;
  const std::string want = instance_proof(secret, nonce);
  return !want.empty() && answer.size() == want.size() &&
         CRYPTO_memcmp(answer.data(), want.data(), want.size()) == 0;
}

std::string running_instance(const std::filesystem::path& dir, Duration probe) {
  std::string url;
  std::string origin;
  std::string secret;
  if (!read_instance(dir, url, origin, secret)) return {};
  if (!ask_for_proof(origin, secret, probe).proven) return {};
  return url;
}

bool instance_answers(const std::filesystem::path& dir, Duration probe) {
  std::string url;
  std::string origin;
  std::string secret;
  if (!read_instance(dir, url, origin, secret)) return false;
  return ask_for_proof(origin, secret, probe).status != 0;
}

bool show_running(const std::string& url, Duration probe) {
  if (url.empty()) return false;
  return instance_request(url + "api/show", probe, "POST", std::string("{}"),
                          {{"X-Brisel", "1"}, {"Content-Type", "application/json"}}) == 200;
}

void open_page(const std::filesystem::path& dir, const std::string& url,
               const std::string& program) {
  std::error_code ec;
  const std::filesystem::path file = std::filesystem::absolute(dir / kOpenPageFileName, ec);
  if (ec) return;
  const std::string target = html_escaped(url);
  const std::string page =
      "<!DOCTYPE html>\n<html><head><meta charset=\"utf-8\">"
      "<meta name=\"referrer\" content=\"no-referrer\">"
      "<meta http-equiv=\"refresh\" content=\"0;url=" +
      target +
      "\"><title>Brisel Node</title></head>\n"
      "<body><p><a href=\"" +
      target + "\">Open Brisel Node</a></p></body></html>\n";
  if (files::replace_file(file, page, 0600)) return;
  open_browser(file.string(), program);
}

void open_page(const std::filesystem::path& dir, const std::string& url) {
  open_page(dir, url, std::string(default_opener()));
}

}  // namespace brisel::host
