// brisel-devhub: a local hub for trying a Brisel node and for tests.
#include <iostream>
#include <string_view>
#include <vector>

#include "devhub.hpp"
#include "options.hpp"

int main(int argc, char** argv) {
  const std::vector<std::string_view> args(argv + 1, argv + argc);
  const auto parsed = brisel::devhub::parse_options(args);
  if (parsed.help) {
    std::cout << brisel::devhub::help_text();
    return 0;
  }
  if (!parsed.options) {
    std::cerr << "brisel-devhub: " << parsed.error << "\n(see brisel-devhub --help)\n";
    return 2;
  }
  return brisel::devhub::run_devhub(*parsed.options);
}
