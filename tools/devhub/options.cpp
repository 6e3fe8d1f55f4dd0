/*
 * Turns the command line into an Options value, and supplies the mode names and the help text.
 * parse_options walks the arguments once from left to right and hands each value to a small parser
 * that reports bad input through its return value, not by throwing. The first problem or help
 * request ends the walk. Values gather in a local Options that reaches the result only after the
 * last cross-check, so a caller gets a full set or none. File and folder names are stored here
 * without being opened.
 */
#include "options.hpp"

#include <arpa/inet.h>

#include <boost/json/parse.hpp>
#include <charconv>

namespace brisel::devhub {
namespace {

// The whole text must be decimal digits: from_chars takes no sign, space or prefix for an unsigned
// type, and the end check rejects a tail, so "80x" fails although 80 was read. A number too big
// for 64 bits comes back as an error in ec. `out` is written only on success, so callers keep
// their old value on failure.
bool parse_uint(std::string_view text, std::uint64_t max, std::uint64_t& out) {
  if (text.empty()) return false;
  std::uint64_t v = 0;
  auto [end, ec] = std::from_chars(text.data(), text.data() + text.size(), v);
  if (ec != std::errc{} || end != text.data() + text.size() || v > max) return false;
  out = v;
  return true;
}

// Used only for the yes or no; the parsed bytes are dropped. The buffer must hold 16 bytes because
// inet_pton writes a full IPv6 address there. No name lookup happens, so a host name fails.
bool is_ip_literal(const std::string& host) {
  unsigned char buf[16];
  return inet_pton(AF_INET, host.c_str(), buf) == 1 || inet_pton(AF_INET6, host.c_str(), buf) == 1;
}

// "HOST:PORT", "[V6]:PORT" or "localhost:PORT".
std::optional<HostPort> parse_host_port(std::string_view text) {
  HostPort hp;
  std::string_view port;
  if (text.starts_with('[')) {
    const auto close = text.find(']');
    // substr accepts a start equal to the length, so "[::1]" with nothing after the bracket yields
    // an empty piece and is refused here instead of throwing. Once this passes, close + 2 is also
    // within the text. For "[::1]:80", close is 4, the host is the 3 characters from index 1 and
    // the port starts at index 6.
    if (close == std::string_view::npos || text.substr(close + 1, 1) != ":") return std::nullopt;
    hp.host = std::string(text.substr(1, close - 1));
    port = text.substr(close + 2);
    if (hp.host.find(':') == std::string::npos) return std::nullopt;
  } else {
    // Splitting at the last colon leaves any extra ones in the host, where the check below finds
    // them: "::1:80" gives the host "::1" and is refused.
    const auto colon = text.rfind(':');
    if (colon == std::string_view::npos) return std::nullopt;
    hp.host = std::string(text.substr(0, colon));
    port = text.substr(colon + 1);
    // An IPv6 address must be written in brackets so the port is unambiguous.
    if (hp.host.find(':') != std::string::npos) return std::nullopt;
  }
  // Must come before the address check, which knows no names. It always means IPv4 loopback; for
  // IPv6 the user has to write [::1].
  if (hp.host == "localhost") hp.host = "127.0.0.1";
  std::uint64_t p = 0;
  // An empty host or port fails here, while port 0 passes. The 65535 limit is what makes the
  // narrowing cast below lossless.
  if (!is_ip_literal(hp.host) || !parse_uint(port, 65535, p)) return std::nullopt;
  hp.port = static_cast<std::uint16_t>(p);
  return hp;
}

// `drop_after` is set only for the two delayed modes, which share it; the returned mode tells
// which delay is meant. Plain modes leave it as it was, so it means nothing on its own.
std::optional<Mode> parse_mode(std::string_view text, std::chrono::milliseconds& drop_after) {
  static constexpr std::pair<std::string_view, Mode> kPlain[] = {
      {"ok", Mode::kOk},
      {"unauthorized", Mode::kUnauthorized},
      {"forbidden", Mode::kForbidden},
      {"error500", Mode::kError500},
      {"silent", Mode::kSilent},
      {"text", Mode::kText},
      {"huge", Mode::kHuge},
      {"no-close", Mode::kNoClose},
  };
  for (const auto& [name, mode] : kPlain) {
    if (text == name) return mode;
  }
  // A day at most: enough for any manual session, small enough for any timer.
  static constexpr std::pair<std::string_view, Mode> kDelayed[] = {
      {"drop-after=", Mode::kDropAfter},
      {"stall-after=", Mode::kStallAfter},
  };
  for (const auto& [prefix, mode] : kDelayed) {
    std::uint64_t ms = 0;
    // The prefix includes the "=", so a bare "drop-after" matches nothing, and "drop-after=" fails
    // on its empty number. "drop-after=1500" drops the 11 prefix characters and yields 1500 ms; 0
    // is accepted too.
    if (text.starts_with(prefix) && parse_uint(text.substr(prefix.size()), 86'400'000, ms)) {
      drop_after = std::chrono::milliseconds(ms);
      return mode;
    }
  }
  return std::nullopt;
}

}  // namespace

// Gives the name without the delay: "drop-after", not "drop-after=1500". The switch has no
// default, so compilers that check enum switches can warn when a new Mode is not handled; "?" is
// left for values outside the enum.
std::string_view mode_name(Mode mode) {
  switch (mode) {
    case Mode::kOk:
      return "ok";
    case Mode::kUnauthorized:
      return "unauthorized";
    case Mode::kForbidden:
      return "forbidden";
    case Mode::kError500:
      return "error500";
    case Mode::kSilent:
      return "silent";
    case Mode::kText:
      return "text";
    case Mode::kHuge:
      return "huge";
    case Mode::kNoClose:
      return "no-close";
    case Mode::kDropAfter:
      return "drop-after";
    case Mode::kStallAfter:
      return "stall-after";
  }
  return "?";
}

ParseResult parse_options(std::span<const std::string_view> args) {
  ParseResult r;
  Options o;
  // Returns a copy of `r` with the reason set. r.options is still empty at that point, which is
  // how main tells failure from success.
  auto fail = [&r](std::string why) {
    r.error = std::move(why);
    return r;
  };
  // A repeated option overwrites the earlier one, so the last wins.
  for (std::size_t i = 0; i < args.size(); ++i) {
    const std::string_view arg = args[i];
    // Help wins over mistakes later on the line, but not over one before it, which has already
    // returned.
    if (arg == "-h" || arg == "--help") {
      r.help = true;
      return r;
    }
    if (!arg.starts_with("--")) return fail("unexpected argument '" + std::string(arg) + "'");
    std::string_view name = arg;
    std::string_view value;
    bool has_value = false;
    // Only the first "=" splits, so "--mode=drop-after=500" keeps "drop-after=500" as its value.
    // "--token=" counts as having a value, an empty one.
    if (const auto eq = arg.find('='); eq != std::string_view::npos) {
      name = arg.substr(0, eq);
      value = arg.substr(eq + 1);
      has_value = true;
    } else if (i + 1 < args.size()) {
      // Takes the next argument whatever it looks like and skips it in the loop: "--token --help"
      // sets the token to "--help".
      value = args[++i];
      has_value = true;
    }
    const std::string n(name);
    if (!has_value) return fail(n + " needs a value");

    if (name == "--listen" || name == "--proxy") {
      auto hp = parse_host_port(value);
      if (!hp) {
        return fail(n + "=" + std::string(value) +
                    ": expected HOST:PORT with an IP address or localhost, IPv6 in brackets "
                    "([::1]:0)");
      }
      (name == "--listen" ? o.listen : o.proxy) = *hp;
    } else if (name == "--tls-cert") {
      o.tls_cert = value;
    } else if (name == "--tls-key") {
      o.tls_key = value;
    } else if (name == "--token") {
      // Catches "--token=$T" with T unset, which would otherwise pass an empty token along.
      if (value.empty()) return fail("--token needs a non-empty value");
      o.token = std::string(value);
    } else if (name == "--mode") {
      // The delay goes straight into `o`, so a later "--mode=ok" changes the mode but leaves an
      // earlier delay in place.
      auto mode = parse_mode(value, o.drop_after);
      if (!mode) {
        return fail("--mode=" + std::string(value) +
                    ": expected ok, unauthorized, forbidden, error500, silent, text, huge, "
                    "no-close, drop-after=MS or stall-after=MS");
      }
      o.mode = *mode;
    } else if (name == "--earnings") {
      boost::system::error_code ec;
      // Parsed only to check it; the tree is thrown away. The overload with an error code reports
      // bad JSON without throwing.
      auto v = boost::json::parse(value, ec);
      if (ec) return fail("--earnings: not valid JSON (" + ec.message() + ")");
      if (!v.is_object()) return fail("--earnings: expected a JSON object");
      // Served as written: serialising would turn 1.5 into 1.5E0.
      o.earnings = std::string(value);
    } else if (name == "--earnings-file") {
      if (value.empty()) return fail("--earnings-file needs a file name");
      o.earnings_file = value;
    } else if (name == "--downloads") {
      if (value.empty()) return fail("--downloads needs a folder");
      o.downloads = value;
    } else if (name == "--earnings-status") {
      std::uint64_t s = 0;
      // parse_uint has only an upper limit, so the lower one is tested here. Statuses below 200
      // are interim in HTTP and cannot be a final answer.
      if (!parse_uint(value, 599, s) || s < 200) {
        return fail("--earnings-status: expected an HTTP status from 200 to 599");
      }
      o.earnings_status = static_cast<unsigned>(s);
    } else {
      return fail("unknown option " + n);
    }
  }
  // True when exactly one is set. It has to wait until after the loop, since the two may come in
  // either order; an empty value counts as not given.
  if (o.tls_cert.empty() != o.tls_key.empty()) {
    return fail("--tls-cert and --tls-key go together");
  }
  // The only place options are set.
  r.options = std::move(o);
  return r;
}

// The modes, limits and defaults here repeat what the code does, so change both together. The
// figures for huge also depend on each other: 5,592,405 pings of 12 bytes make 67,108,860 bytes, 4
// short of 64 MiB, and the sample output repeats them. The raw string ends at the first closing
// parenthesis followed by a double quote, so the text must not contain that pair.
std::string help_text() {
  return R"(brisel-devhub: a local hub for trying a Brisel node and for tests.

Usage: brisel-devhub [OPTIONS]

A node connects to the WebSocket endpoint ws://HOST:PORT/node/connect
(wss:// with --tls-cert and --tls-key) with "Authorization: Bearer TOKEN".
While a node is connected, every CONNECT request made to the proxy port
becomes one stream to the node, which dials the target and relays the bytes:

  brisel-devhub --token=s3cret
  # point the node at the printed ws:// address with the token s3cret, then
  curl -x http://127.0.0.1:PROXYPORT https://example.com/

Listening
  --listen=HOST:PORT     WebSocket endpoint and account API (default
                         127.0.0.1:0). Port 0 picks a free port; the chosen
                         one is printed. HOST is an IP address or localhost;
                         IPv6 in brackets: [::1]:0.
  --proxy=HOST:PORT      HTTP proxy for CONNECT requests (default 127.0.0.1:0).
  --tls-cert=FILE        Serve wss:// and https:// with this certificate
  --tls-key=FILE         chain and private key (PEM; give both or neither).
                         tools/devhub/make-test-cert.sh OUTDIR makes a
                         throwaway CA and a certificate for 127.0.0.1, ::1
                         and localhost; run the node with
                         SSL_CERT_FILE=OUTDIR/ca.pem to trust it.

Authentication
  --token=T              Accept only "Authorization: Bearer T". Without it
                         any non-empty bearer token is accepted. A wrong or
                         missing token is answered with 401.

How /node/connect answers a node
  --mode=MODE            ok            accept it (default)
                         unauthorized  always 401
                         forbidden     always 403
                         error500      always 500
                         silent        accept the TCP connection (and TLS),
                                       read the request, never answer
                         text          after the upgrade, send one text
                                       message (a protocol error for a node)
                         huge          after the upgrade, send one binary
                                       message of 5,592,405 multiplexer pings
                                       (64 MiB less 4 bytes; SYN, stream 0,
                                       values counting up from 2147483648)
                                       and count the node's answers
                         no-close      never answer the node's close frame;
                                       keep the TCP connection open until
                                       the node drops it
                         drop-after=MS close each session normally (1000)
                                       MS milliseconds after the upgrade
                         stall-after=MS stop reading from the node MS
                                       milliseconds after the upgrade (a hub
                                       that hangs; it still writes)
  Only one node session exists at a time: a new one closes the old (1000).
  Any other path is answered with 404.

Account API: GET /api/node/me on the --listen port (same bearer check)
  --earnings=JSON        The JSON object to answer with (default {}).
  --earnings-file=FILE   Answer with this file instead, read on every request
                         (served as it is, even when it is not valid JSON;
                         a warning is printed then).
  --earnings-status=N    Answer with HTTP status N and {"error":"..."}
                         instead (200 to 599).

Releases: GET /downloads/NAME on the --listen port (no bearer check)
  --downloads=DIR        Serve the files of DIR there: latest.json (the
                         signed manifest) and the packages it names, as
                         scripts/package makes them. NAME is a plain file name
                         (no "/", not starting with "."); the query is
                         ignored. A node started with --hub=ws://HOST:PORT/...
                         then updates itself from them.

Proxy answers
  200 the node connected to the target; bytes are then relayed both ways
  400 the node found the request bad       403 the node refused the target
  502 the node could not reach the target, or the stream failed
  503 no node is connected                 405 not a CONNECT request
  When the node answered, "X-Brisel-Status: N" carries its status byte.

Output: one line per event on stdout, flushed at once, for example
  listening ws://127.0.0.1:41234/node/connect    where a node connects
  api http://127.0.0.1:41234/api/node/me
  downloads http://127.0.0.1:41234/downloads/     (with --downloads)
  proxy http://127.0.0.1:39877
  config mode=ok token=any tls=off earnings=inline
  ready                                           all of the above is set
  session open 127.0.0.1:50312 ua="brisel-node/0.7.0"
  handshake refused 401 peer=127.0.0.1:50320 why="wrong token"
  connect stream=1 target="example.com:443" client=127.0.0.1:50318
  connect stream=1 status=0 http=200
  download 200 "latest.json" bytes=312 peer=127.0.0.1:50330
  relay stream=1 closed up=517 down=5403         bytes client>node, node>client
  pings sent 5592405 bytes=67108860              (mode huge)
  pings answered 5592405 of 5592405
  session closed code=1000 reason="" peer=127.0.0.1:50312 by=node mux="..."
  stopping signal=SIGTERM
  stopped
In "session closed", code is the close status the node sent (none when the
TCP connection ended without a close frame) and by tells who sent the first
close frame.

SIGINT or SIGTERM closes the session with 1001 and exits with status 0.
Exit status 1: cannot start (port in use, bad certificate); 2: bad options.

  -h, --help             Show this help.
)";
}

}  // namespace brisel::devhub
