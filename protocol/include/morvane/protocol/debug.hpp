// Textual forms of the records for log lines, in the style
//   Rect { x: 1, y: 2, width: 3, height: 4, color: (1, 2, 3, 255) }
//   Text(RenderText { x: 0, ..., text: "a\"b", ... })
// enumerations by name, lists in [..], optionals as Some(..) or None.
// fmt formatters for the same types make them usable in LOG_* arguments.
#pragma once

#include <optional>
#include <string>
#include <string_view>
#include <vector>

#include <fmt/format.h>

#include "morvane/protocol/messages.hpp"
#include "morvane/protocol/types.hpp"

namespace morvane {

std::string_view to_string(Error e);
std::string_view to_string(FontStyle s);
std::string_view to_string(FontFamily f);
std::string_view to_string(FontAlignment a);
std::string_view to_string(VideoFormat f);

std::string debug_string(Color c);
// A string in double quotes with quotes, backslashes and control characters escaped.
std::string debug_string(std::string_view s);
std::string debug_string(const RenderText& t);
std::string debug_string(const RenderCommand& c);
std::string debug_string(const std::vector<RenderCommand>& list);
std::string debug_string(const std::optional<std::vector<RenderCommand>>& list);

}  // namespace morvane

#define MORVANE_NAME_FORMATTER(T)                                              \
  template <>                                                                  \
  struct fmt::formatter<T> : fmt::formatter<std::string_view> {                \
    template <class Ctx>                                                       \
    auto format(const T& v, Ctx& ctx) const {                                  \
      return fmt::formatter<std::string_view>::format(morvane::to_string(v), ctx); \
    }                                                                          \
  };
MORVANE_NAME_FORMATTER(morvane::Error)
MORVANE_NAME_FORMATTER(morvane::FontStyle)
MORVANE_NAME_FORMATTER(morvane::FontFamily)
MORVANE_NAME_FORMATTER(morvane::FontAlignment)
MORVANE_NAME_FORMATTER(morvane::VideoFormat)
#undef MORVANE_NAME_FORMATTER

#define MORVANE_DEBUG_FORMATTER(T)                                             \
  template <>                                                                  \
  struct fmt::formatter<T> : fmt::formatter<std::string_view> {                \
    template <class Ctx>                                                       \
    auto format(const T& v, Ctx& ctx) const {                                  \
      return fmt::formatter<std::string_view>::format(morvane::debug_string(v), ctx); \
    }                                                                          \
  };
MORVANE_DEBUG_FORMATTER(morvane::Color)
MORVANE_DEBUG_FORMATTER(morvane::RenderText)
MORVANE_DEBUG_FORMATTER(morvane::RenderCommand)
MORVANE_DEBUG_FORMATTER(std::vector<morvane::RenderCommand>)
MORVANE_DEBUG_FORMATTER(std::optional<std::vector<morvane::RenderCommand>>)
#undef MORVANE_DEBUG_FORMATTER
