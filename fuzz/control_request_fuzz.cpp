// Arbitrary requests to the control API's handler: the method, target, Host
// and X-Brisel header and the body all come from the input. The handler must
// never crash, every answer must be one of the documented kinds, and no answer
// may carry a cross-origin header. Agents are stand-ins; settings go to a
// folder in memory-backed storage so that saves stay cheap.
#include <strings.h>
#include <unistd.h>

#include <cstddef>
#include <cstdint>
#include <cstdlib>
#include <filesystem>
#include <string>
#include <string_view>

#include "app/app.hpp"

namespace {

using namespace brisel;

class NullAgent final : public app::NodeAgent {
 public:
  void start(const std::string&) override {}
  void stop() override {}
  agent::Status status() const override { return {}; }
};

constexpr std::string_view kHost = "127.0.0.1:4242";
constexpr std::string_view kPrefix = "/0123456789abcdef0123456789abcdef/";

app::App& the_app() {
  static const std::filesystem::path dir = [] {
    std::filesystem::path d = "/dev/shm";
    if (!std::filesystem::is_directory(d)) d = std::filesystem::temp_directory_path();
    d /= "brisel-control-fuzz-" + std::to_string(::getpid());
    std::filesystem::create_directories(d);
    return d;
  }();
  static app::App a = [] {
    app::AppDeps deps;
    deps.make_agent = [](const std::string&) { return std::make_shared<NullAgent>(); };
    deps.login_item = {(dir / "autostart" / "brisel-node.desktop").string(),
                       "/usr/bin/brisel-node"};
    deps.page = "page";
    deps.icon = "icon";
    return app::App(dir / "config", "ws://127.0.0.1:1/node/connect", std::string(kHost),
                    std::string(kPrefix), std::move(deps));
  }();
  return a;
}

// Splits off the text up to the next line feed.
std::string_view take_line(std::string_view& in) {
  const std::size_t nl = in.find('\n');
  std::string_view line = in.substr(0, nl);
  in.remove_prefix(nl == std::string_view::npos ? in.size() : nl + 1);
  return line;
}

}  // namespace

extern "C" int LLVMFuzzerTestOneInput(const std::uint8_t* data, std::size_t size) {
  std::string_view in(reinterpret_cast<const char*>(data), size);
  // Input: method, target, Host, X-Brisel (each a line; a line starting with
  // "-" means the header is absent), then the body. The target gets the real
  // prefix in front unless it starts with "!".
  static constexpr std::string_view kMethods[] = {"GET", "POST", "HEAD", "OPTIONS", "PUT"};
  const std::string_view method_line = take_line(in);
  const std::string_view method = method_line.size() == 1
                                      ? kMethods[static_cast<unsigned char>(method_line[0]) % 5]
                                      : method_line;
  std::string_view target_line = take_line(in);
  std::string target;
  if (target_line.starts_with('!')) {
    target = std::string(target_line.substr(1));
  } else {
    target = std::string(kPrefix) + std::string(target_line);
  }
  const std::string_view host_line = take_line(in);
  const std::string_view brisel_line = take_line(in);

  control::HttpRequest req;
  req.method = method;
  req.target = target;
  if (!host_line.starts_with('-')) req.host = host_line.empty() ? kHost : host_line;
  if (!brisel_line.starts_with('-')) req.x_brisel = brisel_line;
  req.body = in.substr(0, control::kMaxBodyBytes);

  // Quitting is the one action that would end the program; the handler's
  // answer is what matters here.
  const control::HttpResponse res = the_app().serve(req);
  switch (res.status) {
    case 200:
    case 400:
    case 403:
    case 404:
      break;
    default:
      std::abort();
  }
  for (const auto& [name, value] : res.headers) {
    if (name.size() >= 7 && strncasecmp(name.c_str(), "Access-", 7) == 0) std::abort();
  }
  if (res.status == 400 && !res.body.starts_with("{\"error\":\"")) std::abort();
  return 0;
}
