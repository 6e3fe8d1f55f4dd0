/*
 * Holds one text under a mutex and splices it into a page on request. The text is copied out
 * first, so the lock is not held while the page is searched and rewritten.
 */
#include "app/page_memory.hpp"

#include "util/json.hpp"
#include "util/sizes.hpp"

namespace brisel::app {

bool PageMemory::keep(std::string_view view) {
  if (view.size() > sizes::kMaxPageView) return false;
  const std::scoped_lock lock(mu_);
  view_.assign(view);
  return true;
}

std::string PageMemory::page_with_view(std::string_view page) const {
  std::string out(page);
  std::string view;
  {
    const std::scoped_lock lock(mu_);
    view = view_;
  }
  if (view.empty()) return out;
  const std::size_t slot = out.find(kPageViewSlot);
  if (slot == std::string::npos) return out;
  // json::quote escapes "<", ">" and "&": the text cannot end the block.
  constexpr std::string_view kNull = "null</script>";
  // Counts back from the slot's end to the "n" of null, so that the replacement covers just those
  // four characters.
  const std::size_t null_at = slot + kPageViewSlot.size() - kNull.size();
  out.replace(null_at, 4, json::quote(view));
  return out;
}

}  // namespace brisel::app
