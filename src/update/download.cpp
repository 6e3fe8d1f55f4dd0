/*
 * Fetches a package over HTTP and accepts it only when its length and SHA-256 digest match the
 * manifest's entry. download checks the entry, then lends a Receiver to the HTTP client through
 * two callbacks: begin sees the status and opens the file, and write feeds each piece to the
 * digest and the file. The Receiver also keeps what happened on the way, from which download picks
 * the result once the exchange has returned.
 */
#include "update/download.hpp"

#include <fcntl.h>
#include <openssl/evp.h>
#include <unistd.h>

#include <cerrno>
#include <memory>

#include "net/http_client.hpp"
#include "update/update_errors.hpp"
#include "util/files.hpp"
#include "util/text.hpp"

namespace brisel::update {
namespace {

struct MdCtxDeleter {
  void operator()(EVP_MD_CTX* c) const { EVP_MD_CTX_free(c); }
};

std::error_code errno_code() {
  return {errno, std::system_category()};
}

// What the sink does with the body: the file, the digest and the count.
struct Receiver {
  const std::filesystem::path* path = nullptr;
  std::uint64_t limit = 0;  // size + 1
  int status = 0;
  int fd = -1;
  std::error_code open_error;
  std::error_code write_error;
  std::uint64_t received = 0;
  std::unique_ptr<EVP_MD_CTX, MdCtxDeleter> sha{EVP_MD_CTX_new()};

  // Covers the exits on which download has not closed the file itself.
  ~Receiver() {
    if (fd >= 0) ::close(fd);
  }

  bool begin(int s) {
    status = s;
    // Checked before the open, so that another answer neither creates the file nor empties one
    // already there.
    if (s != 200) return false;
    fd = ::open(path->c_str(), O_WRONLY | O_CREAT | O_TRUNC | O_CLOEXEC, 0700);
    if (fd < 0) {
      open_error = errno_code();
      return false;
    }
    if (!sha || EVP_DigestInit_ex(sha.get(), EVP_sha256(), nullptr) != 1) {
      open_error = std::make_error_code(std::errc::not_enough_memory);
      return false;
    }
    return true;
  }

  std::error_code write(std::string_view piece) {
    // Beyond size + 1 bytes nothing is read: one byte too many already decides.
    const bool over = piece.size() >= limit - received;
    // With a size of 10 the limit is 11: after 8 bytes a piece of 5 is cut to 3, which brings the
    // count to 11 and ends the transfer. The count never passes the limit, so the unsigned
    // subtraction cannot wrap.
    if (over) piece = piece.substr(0, limit - received);
    if (EVP_DigestUpdate(sha.get(), piece.data(), piece.size()) != 1) {
      write_error = std::make_error_code(std::errc::not_enough_memory);
      return write_error;
    }
    if (std::error_code ec = files::write_all(fd, piece)) {
      write_error = ec;
      return ec;
    }
    received += piece.size();
    return over ? make_error_code(UpdateErrc::kChecksumMismatch) : std::error_code();
  }

  std::string hex_digest() {
    unsigned char md[EVP_MAX_MD_SIZE];
    unsigned int n = 0;
    // A failed digest gives an empty string, which cannot equal the 64 characters required of the
    // entry and so ends as a mismatch.
    if (EVP_DigestFinal_ex(sha.get(), md, &n) != 1) return {};
    static constexpr char kDigits[] = "0123456789abcdef";
    std::string out;
    for (unsigned int i = 0; i < n; ++i) {
      out += kDigits[md[i] >> 4];
      out += kDigits[md[i] & 0xF];
    }
    return out;
  }
};

}  // namespace

std::error_code download(const DownloadOptions& options, const UpdateFile& entry) {
  // Tested while the size is still signed: a negative one would become huge in the cast below.
  if (entry.size < 1 || entry.size > kMaxPackageSize || entry.sha256.size() != 64)
    return UpdateErrc::kBadManifestEntry;

  Receiver r;
  r.path = &options.file;
  r.limit = static_cast<std::uint64_t>(entry.size) + 1;
  net::BodySink sink;
  sink.begin = [&r](int status) { return r.begin(status); };
  sink.write = [&r](std::string_view piece) { return r.write(piece); };

  net::Request req;
  req.url = options.url;
  req.headers = {{"User-Agent", options.user_agent}};
  req.deadline = options.deadline;
  req.follow_redirects = true;
  req.stop = options.stop;
  req.sink = &sink;
  net::Response resp;
  const std::error_code ec = net::exchange(req, resp);
  // The sink's own error for a body that is too long is told apart here, so that it reaches the
  // removal below instead of returning as a transport failure.
  const bool too_long = ec == UpdateErrc::kChecksumMismatch;

  // Closed on every way out; a close error counts only after a good copy.
  std::error_code close_error;
  // The descriptor is set to -1 before the close, so the destructor does not close it a second
  // time.
  if (r.fd >= 0 && ::close(std::exchange(r.fd, -1)) != 0) close_error = errno_code();
  if (ec && !too_long) return ec;
  if (r.status != 200) return download_status_error(r.status);
  if (r.open_error) return r.open_error;
  if (close_error) return close_error;
  if (too_long || r.received != static_cast<std::uint64_t>(entry.size) ||
      !text::iequals(r.hex_digest(), entry.sha256)) {
    std::error_code ignored;
    std::filesystem::remove(options.file, ignored);
    return UpdateErrc::kChecksumMismatch;
  }
  return {};
}

}  // namespace brisel::update
