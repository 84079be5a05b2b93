// Flags: shared atomic booleans, read and written with relaxed loads and
// stores only. No data is published through them.
#pragma once

#include <atomic>
#include <memory>

namespace morvane {

using SharedFlag = std::shared_ptr<std::atomic<bool>>;
// A new flag, cleared.
inline SharedFlag make_flag() { return std::make_shared<std::atomic<bool>>(false); }

}  // namespace morvane
