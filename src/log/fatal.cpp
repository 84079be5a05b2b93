/*
 * Appends the line feed to a copy, so text and ending leave together.
 */
#include "log/fatal.hpp"

#include <cstdlib>
#include <string>

#include "log/log.hpp"

namespace morvane {

void fatal(std::string_view message) {
  std::string line(message);
  line += '\n';
  log::write_to_stderr(line);
  std::abort();
}

}  // namespace morvane
