#include "app/startup.hpp"

#include <openssl/rand.h>
#include <sys/stat.h>

#include <cstdlib>
#include <thread>
#include <vector>

#include "app/app.hpp"
#include "desktop/single_instance.hpp"

namespace brisel::app {

StartOptions parse_command_line(std::span<const std::string_view> args) {
  StartOptions o;
  for (const std::string_view a : args) {
    if (a == "--background") {
      o.background = true;
    } else if (a == "--after-update") {
      o.after_update = true;
    } else if (a.size() > 6 && a.starts_with("--hub=")) {
      o.hub = std::string(a.substr(6));
    }
  }
  return o;
}

std::filesystem::path config_dir(std::string_view xdg_config_home, std::string_view home) {
  if (xdg_config_home.starts_with('/'))
    return std::filesystem::path(xdg_config_home) / "brisel-node";
  if (!home.empty()) return std::filesystem::path(home) / ".config" / "brisel-node";
  return "brisel-node";
}

void make_config_dir(const std::filesystem::path& dir) {
  // Made one level at a time so that every folder created gets 0700 whatever
  // the umask; folders that exist are left as they are.
  std::vector<std::filesystem::path> missing;
  for (std::filesystem::path p = dir; !p.empty(); p = p.parent_path()) {
    std::error_code ec;
    if (std::filesystem::exists(p, ec) || ec) break;
    missing.push_back(p);
    if (p == p.parent_path()) break;
  }
  for (auto it = missing.rbegin(); it != missing.rend(); ++it) {
    if (::mkdir(it->c_str(), 0700) == 0) ::chmod(it->c_str(), 0700);
  }
}

std::string random_hex(std::size_t n) {
  static constexpr char kDigits[] = "0123456789abcdef";
  std::vector<unsigned char> bytes(n);
  if (n > 0 && RAND_bytes(bytes.data(), static_cast<int>(n)) != 1) std::abort();
  std::string out;
  out.reserve(2 * n);
  for (const unsigned char b : bytes) {
    out += kDigits[b >> 4];
    out += kDigits[b & 0xF];
  }
  return out;
}

void run_headless(App& app, const std::string& page_url,
                  const std::function<void(const std::string&)>& open_browser) {
  for (;;) {
    switch (app.wait_signal(std::chrono::hours(1))) {
      case App::Signal::kQuit:
        return;
      case App::Signal::kShow:
        open_browser(page_url);
        break;
      case App::Signal::kNone:
        break;
    }
  }
}

void wait_previous(const std::filesystem::path& dir, int polls, Duration interval, Duration probe) {
  for (int i = 0; i < polls; ++i) {
    if (desktop::running_instance(dir, probe).empty()) return;
    std::this_thread::sleep_for(interval);
  }
}

}  // namespace brisel::app
