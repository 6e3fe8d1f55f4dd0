// The window's page's view of itself as it last left it: the scroll position,
// an open editor and what is typed in it, where the focus was. The page
// loaded with "?view=1" (the window's) sends it ("view" action) whenever it is
// hidden; its next load gets it back inside the page itself, so that the page
// can put itself back before it first paints. That is how the window's page
// survives the window ending its web engine while hidden. Pages loaded
// without it (a browser's) neither send nor get one.
//
// The text is the page's own JSON object, opaque here: kept as sent (at most
// sizes::kMaxPageView bytes), in memory only (never on disk, and the page
// leaves secrets such as the token out of it), and written into the page as
// an escaped JSON string inside a data block, never as markup or script.
//
// Threading: any thread.
#pragma once

#include <mutex>
#include <string>
#include <string_view>

namespace brisel::app {

// Where the page carries the view given back: the first occurrence of this
// text in the page is filled in (its "null" becomes a JSON string).
inline constexpr std::string_view kPageViewSlot =
    R"(<script type="application/json" id="viewState">null</script>)";

class PageMemory {
 public:
  // Replaces what is kept; false (and nothing kept changes) when too long.
  bool keep(std::string_view view);
  // `page` with the view kept in its slot; `page` unchanged when nothing is
  // kept or it has no slot.
  std::string page_with_view(std::string_view page) const;

 private:
  mutable std::mutex mu_;
  std::string view_;
};

}  // namespace brisel::app
