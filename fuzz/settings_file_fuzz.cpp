// Arbitrary settings files: decoding must never crash; a record that decodes
// is written back in the canonical form, which decodes to the same record
// and is written the same way again.
#include <cstddef>
#include <cstdint>
#include <cstdlib>
#include <string_view>

#include "app/config.hpp"

extern "C" int LLVMFuzzerTestOneInput(const std::uint8_t* data, std::size_t size) {
  using brisel::app::Config;
  const std::string_view text(reinterpret_cast<const char*>(data), size);
  Config cfg;
  if (brisel::app::decode_config(text, cfg)) return 0;
  const std::string canonical = brisel::app::encode_config(cfg);
  Config again;
  if (brisel::app::decode_config(canonical, again) || !(again == cfg)) std::abort();
  if (brisel::app::encode_config(again) != canonical) std::abort();
  return 0;
}
