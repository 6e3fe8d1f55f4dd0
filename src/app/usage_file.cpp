/*
 * Turns the counts of one quota period into JSON text and back, and keeps that text in a file. The
 * period is a nested object with a member table of its own, so it is encoded and decoded as a
 * separate text inside the outer one. Reading reports no error: a file that is absent or malformed
 * gives an empty Usage, while a failed save returns its error.
 */
#include "app/usage_file.hpp"

#include <algorithm>

#include "util/files.hpp"
#include "util/json.hpp"
#include "util/local_time.hpp"

namespace brisel::app {
namespace {

constexpr std::int64_t kVersion = 1;

struct File {
  std::int64_t version = 0;
  // Null until a period is read, so a text without one fails the is_object() check.
  boost::json::value period;
};

const json::Members<File>& file_members() {
  static const auto kMembers = json::Members<File>()
                                   .integer("version", &File::version)
                                   .value("period", json::MemberType::kObject, &File::period);
  return kMembers;
}

const json::Members<PeriodUsage>& period_members() {
  static const auto kMembers = json::Members<PeriodUsage>()
                                   .text("first", &PeriodUsage::first)
                                   .text("next", &PeriodUsage::next)
                                   .integer("up", &PeriodUsage::up)
                                   .integer("down", &PeriodUsage::down);
  return kMembers;
}

}  // namespace

std::string encode_usage(const Usage& u) {
  json::Writer period;
  period_members().encode(period, u.period);
  json::Writer w;
  w.begin_object();
  w.key("version").integer(kVersion);
  w.key("period").raw(period.str());
  w.end_object();
  return w.take();
}

Usage decode_usage(std::string_view text) {
  File f;
  Usage u;
  if (file_members().decode(text, f, json::kStoredFile) || !f.period.is_object()) return u;
  // The nested record is read by the same rules, from its own text.
  json::Writer period;
  period.value(f.period);
  // Decoded apart from `u`, so a record that fails halfway leaves the result empty.
  PeriodUsage p;
  if (period_members().decode(period.str(), p, json::kStoredFile)) return u;
  // Counts belong to a period: without both of its days they count for none.
  if (!local_time::parse_date(p.first) || !local_time::parse_date(p.next)) return u;
  p.up = std::max<std::int64_t>(0, p.up);
  p.down = std::max<std::int64_t>(0, p.down);
  u.period = std::move(p);
  return u;
}

Usage load_usage(const std::filesystem::path& dir) {
  if (const auto text = files::read_file(dir / kUsageFileName, kMaxUsageFileSize)) {
    return decode_usage(*text);
  }
  return {};
}

std::error_code save_usage(const std::filesystem::path& dir_in, const Usage& u) {
  // An empty directory means the current one.
  const std::filesystem::path dir = dir_in.empty() ? std::filesystem::path(".") : dir_in;
  // The directory and the file are for their owner alone; when the directory cannot be made, the
  // file is not touched.
  if (std::error_code ec = files::make_dirs(dir, 0700)) return ec;
  return files::replace_file(dir / kUsageFileName, encode_usage(u), 0600);
}

}  // namespace brisel::app
