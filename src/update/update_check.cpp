/*
 * Carries one update check from manifest to installed package, stopping at the first error. The
 * signed manifest supplies the version, file name, size and digest that the later steps rely on,
 * so each step must succeed before the next starts. Statuses go out through the progress hooks
 * just ahead of the slow steps, and quitting is requested last.
 */
#include "update/update_check.hpp"

#include "update/download.hpp"
#include "update/manifest.hpp"
#include "util/files.hpp"

namespace brisel::update {

std::string package_url(std::string_view service, std::string_view path, std::string_view version) {
  std::string url(service);
  url += "/downloads/";
  url += path;
  url += "?v=";
  url += version;
  return url;
}

std::error_code run_check(const CheckSettings& s, const CheckProgress& progress,
                          const std::stop_token& stop) {
  const std::string user_agent = "brisel-node/" + s.running_version;
  FetchOptions fetch;
  fetch.url = s.service + "/downloads/latest.json";
  fetch.user_agent = user_agent;
  fetch.public_key = s.public_key;
  fetch.deadline = s.timing.update_manifest_deadline;
  fetch.stop = stop;
  UpdateManifest manifest;
  const std::error_code fetched = fetch_manifest(fetch, manifest);
  // A failed fetch is reported too, as nullopt. This hook may be empty, whereas set_status is
  // called unchecked and must be set.
  if (progress.fetched) progress.fetched(fetched ? std::nullopt : std::optional(manifest.version));
  if (fetched) return fetched;

  // An equal or older release ends here as a success, so a check does not install a downgrade.
  if (!newer_version(manifest.version, s.running_version)) {
    progress.set_status(Status::kCurrent);
    return {};
  }
  const auto entry = manifest.files.find(s.installer->platform_key());
  if (entry == manifest.files.end() || entry->second.path.empty() ||
      entry->second.path.find_first_of("/\\") != std::string::npos) {
    progress.set_status(Status::kCurrent);
    return {};
  }
  const UpdateFile& file = entry->second;

  progress.set_status(Status::kDownloading);
  const std::filesystem::path update_dir = s.config_dir / "update";
  // (The previous package may have unpacked read-only folders.)
  remove_tree(update_dir);
  if (std::error_code ec = files::make_dirs(update_dir, 0700)) return ec;

  DownloadOptions dl;
  dl.url = package_url(s.service, file.path, manifest.version);
  dl.user_agent = user_agent;
  dl.file = update_dir / file.path;
  dl.deadline = s.timing.update_download_deadline;
  dl.stop = stop;
  if (std::error_code ec = download(dl, file)) return ec;

  progress.set_status(Status::kInstalling);
  if (std::error_code ec = s.installer->apply(dl.file, update_dir, manifest.version)) return ec;
  // Reached only after apply() has succeeded, so a failed installation leaves the old program
  // running.
  if (s.request_quit) s.request_quit();
  return {};
}

}  // namespace brisel::update
