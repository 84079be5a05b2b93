// The one way out for conditions the server cannot continue from.
#pragma once

#include <string_view>

namespace morvane {

// Writes `message` and a line feed to standard error in one write, then
// raises SIGABRT. Safe from any thread.
[[noreturn]] void fatal(std::string_view message);

}  // namespace morvane
