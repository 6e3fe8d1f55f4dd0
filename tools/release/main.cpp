// brisel-release: the pieces of a release, for scripts/package, tests and
// local trials with brisel-devhub (see usage below).
#include <fstream>
#include <iostream>
#include <iterator>
#include <map>
#include <optional>
#include <set>
#include <string>
#include <vector>

#include "desktop/icon.hpp"
#include "desktop/menu_entry.hpp"
#include "release_signing.hpp"
#include "update/bundle_marker.hpp"

namespace {

// Goes to standard error with exit code 2 when the command is missing or unknown. A known command
// that fails prints one line through fail instead.
constexpr const char* kUsage = R"(Usage:
  brisel-release sign --key=KEY.pem [MANIFEST|-]
      Prints the envelope {"manifest":..,"sig":..} that the service serves as
      /downloads/latest.json: MANIFEST's bytes (standard input for "-" or
      none) in base64 and their Ed25519 signature under the private key.
  brisel-release public-key --key=KEY.pem
      Prints the key's public half in base64 (the build setting
      BRISEL_RELEASE_PUBLIC_KEY of the programs that trust it).
  brisel-release manifest --version=V --platform=P PACKAGE [--platform=P2 PACKAGE2 ...]
      Prints the release's manifest: for each platform key P (linux-amd64,
      linux-arm64, ...) its package's file name, SHA-256 and size. Each key
      once; a program installs only its own key's package.
  brisel-release bundle-files --exec=EXEC --entry=FILE.desktop --icon=FILE.png
      Writes the application's desktop entry, running EXEC (an absolute path
      or a command name), and its icon as a 256 px PNG.
  brisel-release bundle-marker --version=V --dir=BUNDLE
      Writes the bundle's marker BUNDLE/brisel-node.bundle: the program's
      name, version V, and every file now in BUNDLE (the marker included).
      Only a folder with this marker updates itself, and an update refuses
      a folder that holds files it does not list.
A private key: openssl genpkey -algorithm ed25519 -out KEY.pem
)";

// An empty file yields an empty string, while nullopt means it could not be opened or read. Binary
// mode keeps the bytes exact, which matters because callers hash or sign them.
std::optional<std::string> read_all(const std::string& path) {
  if (path == "-") return std::string(std::istreambuf_iterator<char>(std::cin), {});
  std::ifstream in(path, std::ios::binary);
  if (!in) return std::nullopt;
  std::string data(std::istreambuf_iterator<char>(in), {});
  if (in.bad()) return std::nullopt;
  return data;
}

// Replaces any existing file. The flush comes before the check because a full disk may show up
// only once buffered bytes are written out.
bool write_all(const std::string& path, std::string_view data) {
  std::ofstream out(path, std::ios::binary | std::ios::trunc);
  out.write(data.data(), static_cast<std::streamsize>(data.size()));
  return static_cast<bool>(out.flush());
}

// Returns the exit code as well, so a caller can report and leave in one statement.
int fail(const std::string& why) {
  std::cerr << "brisel-release: " << why << "\n";
  return 1;
}

// manifest --version=V --platform=P PACKAGE [--platform=P2 PACKAGE2 ...]: the
// pairs in order, each platform followed by its package.
int manifest_command(int argc, char** argv) {
  std::string version;
  std::vector<brisel::release::Package> packages;
  std::set<std::string, std::less<>> platforms;
  constexpr std::string_view kUsage = "manifest needs --version=V and --platform=P PACKAGE pairs";
  // Starts at 2, after the program name and the command.
  for (int i = 2; i < argc; ++i) {
    const std::string_view a = argv[i];
    if (a.starts_with("--version=")) {
      version = a.substr(a.find('=') + 1);
    } else if (a.starts_with("--platform=")) {
      const std::string platform(a.substr(a.find('=') + 1));
      // The bounds test comes before argv[i + 1] is looked at. A following "--" argument means the
      // package was left out, so it is not taken for a file name.
      if (platform.empty() || i + 1 >= argc || std::string_view(argv[i + 1]).starts_with("--"))
        return fail(std::string(kUsage));
      // insert reports false for a key already present, which keeps one package per platform.
      if (!platforms.insert(platform).second) return fail("platform " + platform + " given twice");
      // Advancing i consumes the package; otherwise the next round would reject it as unexpected.
      const std::string file = argv[++i];
      const auto data = read_all(file);
      if (!data) return fail("cannot read " + file);
      // Only the file name is recorded: "out/a.tgz" has its last slash at 3, so the name starts at
      // 4, "a.tgz". With no slash, npos + 1 wraps to 0 and the whole string is kept.
      packages.push_back({platform, file.substr(file.rfind('/') + 1),
                          brisel::release::sha256_hex(*data),
                          static_cast<std::int64_t>(data->size())});
    } else {
      return fail("unexpected " + std::string(a) + ": " + std::string(kUsage));
    }
  }
  // Output starts only after every argument has been checked and every package read, so a failed
  // run leaves standard output empty.
  if (version.empty() || packages.empty()) return fail(std::string(kUsage));
  std::cout << brisel::release::manifest_json(version, packages) << "\n";
  return 0;
}

}  // namespace

int main(int argc, char** argv) {
  using namespace brisel;
  if (argc < 2) {
    std::cerr << kUsage;
    return 2;
  }
  const std::string command = argv[1];
  std::map<std::string, std::string> opts;
  std::vector<std::string> rest;
  for (int i = 2; i < argc; ++i) {
    const std::string a = argv[i];
    // Splits at the first "=", so a value may contain more of them: "--key=a=b" gives the name
    // "key" and the value "a=b". A repeated option keeps its last value. Anything else, including
    // "-", becomes a positional argument.
    if (a.starts_with("--") && a.find('=') != std::string::npos) {
      opts[a.substr(2, a.find('=') - 2)] = a.substr(a.find('=') + 1);
    } else {
      rest.push_back(a);
    }
  }
  std::string error;
  if (command == "sign" || command == "public-key") {
    if (!opts.contains("key")) return fail("--key=KEY.pem is required");
    // Both commands start from the private key, as the public half is derived from it.
    const auto pem = read_all(opts["key"]);
    if (!pem) return fail("cannot read " + opts["key"]);
    if (command == "public-key") {
      const auto pub = release::public_key_base64(*pem, error);
      if (!pub) return fail(error);
      std::cout << *pub << "\n";
      return 0;
    }
    // Without a positional argument the manifest comes from standard input, so the output of the
    // manifest command can be piped straight in.
    const std::string file = rest.empty() ? "-" : rest.front();
    const auto manifest = read_all(file);
    if (!manifest) return fail("cannot read " + file);
    const auto envelope = release::sign_envelope(*manifest, *pem, error);
    if (!envelope) return fail(error);
    std::cout << *envelope << "\n";
    return 0;
  }
  // Gets the raw arguments because opts keeps one value per name: with two --platform options only
  // the second would survive, and its tie to the package after it would be lost.
  if (command == "manifest") return manifest_command(argc, argv);
  if (command == "bundle-files") {
    if (!opts.contains("exec") || !opts.contains("entry") || !opts.contains("icon"))
      return fail("bundle-files needs --exec=EXEC --entry=FILE --icon=FILE");
    // Checked before anything is written, so an unusable command leaves no files behind.
    const auto entry = desktop::menu_desktop_entry(opts["exec"]);
    if (!entry) return fail("the command cannot stand in a desktop entry: " + opts["exec"]);
    const std::vector<std::uint8_t> png = icon::png(desktop::kMenuIconSize);
    // The entry is written first, and a failure there skips the icon. If only the icon fails, the
    // new entry stays on disk.
    if (!write_all(opts["entry"], *entry) ||
        !write_all(opts["icon"],
                   std::string_view(reinterpret_cast<const char*>(png.data()), png.size())))
      return fail("cannot write the files");
    return 0;
  }
  if (command == "bundle-marker") {
    if (!opts.contains("version") || !opts.contains("dir"))
      return fail("bundle-marker needs --version=V --dir=BUNDLE");
    update::BundleMarker marker;
    marker.name = std::string(update::kBundleName);
    marker.version = opts["version"];
    // Lists the folder as it is now, so this command has to run after all other files are in
    // place; a file added later would be missing from the marker.
    marker.files = update::files_below(opts["dir"]);
    // The marker is written only after the list is taken, so its own name is added here.
    marker.files.emplace_back(update::kBundleMarker);
    if (!write_all(opts["dir"] + "/" + std::string(update::kBundleMarker),
                   update::marker_json(marker)))
      return fail("cannot write the marker");
    return 0;
  }
  std::cerr << kUsage;
  return 2;
}
