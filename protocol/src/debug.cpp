/*
 * Renders protocol values as one-line text for people to read; nothing here parses that text back.
 * Enum values become names through tables indexed by their numeric value, and a value outside its
 * table becomes "(unknown)" instead of reading past the end. Records are formatted field by field,
 * with colours, strings and nested commands passed to the debug_string overload for their type. A
 * command list therefore goes from the list overload to the command visitor and on to the text and
 * colour overloads.
 */
#include "morvane/protocol/debug.hpp"

#include <array>

namespace morvane {

namespace {

// Takes the enum's lowest value as first, so index 0 is that value. For Error, first is 1: value 1
// gives index 0, "MetalError", while 13 gives 12, which is not below N and yields "(unknown)". The
// views returned point at string literals, so they stay valid.
template <class E, size_t N>
std::string_view name_of(E value, const std::array<std::string_view, N>& names, int first) {
  const auto i = static_cast<int64_t>(value) - first;
  if (i < 0 || static_cast<size_t>(i) >= N) return "(unknown)";
  return names[static_cast<size_t>(i)];
}

// Ordered by Error's numeric value, starting at 1; a new error must be added at its matching place
// or later names shift.
constexpr std::array<std::string_view, 12> kErrorNames = {
    "MetalError",       "NoSuchDevice",  "DeviceNotReady", "DeviceBusy",
    "ConfigurationError", "InvalidChannel", "InvalidOutput", "UnsupportedFormat",
    "InvalidBitmap",    "BitmapAlreadySet", "OutOfBounds", "InternalError"};
constexpr std::array<std::string_view, 4> kStyleNames = {"Normal", "Bold", "Italic", "BoldItalic"};
constexpr std::array<std::string_view, 2> kFamilyNames = {"Roboto", "RobotoMono"};
constexpr std::array<std::string_view, 4> kAlignmentNames = {"Left", "Center", "Right", "Fit"};
// The position is the enum value, which is also the index the wire decoder casts to VideoFormat.
constexpr std::array<std::string_view, 16> kFormatNames = {
    "Format1080i50",    "Format1080i5994",   "Format1080i60",    "Format1080p2398",
    "Format1080p24",    "Format1080p25",     "Format1080p2997",  "Format1080p30",
    "Format1080p50a",   "Format1080p5994a",  "Format1080p60a",   "Format1080psf2398",
    "Format1080psf24",  "Format1080psf25",   "Format1080psf2997", "Format1080psf30"};

// Shared by the three rounded variants, whose fields have the same names; only the printed name
// differs.
std::string rounded(std::string_view name, const auto& r) {
  return fmt::format("{} {{ x: {}, y: {}, r: {}, width: {}, height: {}, color: {} }}", name, r.x,
                     r.y, r.r, r.width, r.height, debug_string(r.color));
}

}  // namespace

std::string_view to_string(Error e) { return name_of(e, kErrorNames, 1); }
std::string_view to_string(FontStyle s) { return name_of(s, kStyleNames, 0); }
std::string_view to_string(FontFamily f) { return name_of(f, kFamilyNames, 0); }
std::string_view to_string(FontAlignment a) { return name_of(a, kAlignmentNames, 0); }
std::string_view to_string(VideoFormat f) { return name_of(f, kFormatNames, 0); }

std::string debug_string(Color c) { return fmt::format("({}, {}, {}, {})", c.r, c.g, c.b, c.a); }

std::string debug_string(std::string_view s) {
  std::string out = "\"";
  // Walks code points so that only C0/C1 controls and DEL become \u{..};
  // the text is valid UTF-8 once decoded.
  for (size_t i = 0; i < s.size(); ++i) {
    // With a signed char, bytes from 0x80 up would be negative and pass the b < 0x20 test below,
    // so UTF-8 text would be escaped as controls.
    const auto b = static_cast<unsigned char>(s[i]);
    switch (b) {
      // continue here moves the for loop on to the next byte, past the control tests under the
      // switch.
      case '"': out += "\\\""; continue;
      case '\\': out += "\\\\"; continue;
      case '\n': out += "\\n"; continue;
      case '\r': out += "\\r"; continue;
      case '\t': out += "\\t"; continue;
      case '\0': out += "\\0"; continue;
      default: break;
    }
    if (b < 0x20 || b == 0x7F) {
      out += fmt::format("\\u{{{:x}}}", b);
    } else if (b == 0xC2 && i + 1 < s.size() && static_cast<unsigned char>(s[i + 1]) >= 0x80 &&
               static_cast<unsigned char>(s[i + 1]) <= 0x9F) {
      out += fmt::format("\\u{{{:x}}}", static_cast<unsigned char>(s[i + 1]));
      ++i;
    } else {
      // Longer sequences are copied byte by byte and come out intact, C2 A0 included.
      out += static_cast<char>(b);
    }
  }
  out += '"';
  return out;
}

std::string debug_string(const RenderText& t) {
  return fmt::format(
      "RenderText {{ x: {}, y: {}, text: {}, color: {}, size: {}, style: {}, family: {}, "
      "alignment: {}, max_width: {} }}",
      t.x, t.y, debug_string(std::string_view(t.text)), debug_string(t.color), t.size,
      to_string(t.style), to_string(t.family), to_string(t.alignment), t.max_width);
}

std::string debug_string(const RenderCommand& c) {
  struct Visitor {
    std::string operator()(const Clear& v) const {
      return fmt::format("Clear {{ color: {} }}", debug_string(v.color));
    }
    std::string operator()(const Rect& v) const {
      return fmt::format("Rect {{ x: {}, y: {}, width: {}, height: {}, color: {} }}", v.x, v.y,
                         v.width, v.height, debug_string(v.color));
    }
    std::string operator()(const RoundedRect& v) const { return rounded("RoundedRect", v); }
    std::string operator()(const RoundedRectLeft& v) const { return rounded("RoundedRectLeft", v); }
    std::string operator()(const RoundedRectRight& v) const {
      return rounded("RoundedRectRight", v);
    }
    // The variant wraps a RenderText, so the output nests: Text(RenderText { ... }).
    std::string operator()(const Text& v) const {
      return fmt::format("Text({})", debug_string(v.text));
    }
    std::string operator()(const Bitmap& v) const {
      return fmt::format("Bitmap {{ x: {}, y: {}, bitmap: {} }}", v.x, v.y, v.bitmap);
    }
  };
  return std::visit(Visitor{}, c);
}

std::string debug_string(const std::vector<RenderCommand>& list) {
  std::string out = "[";
  for (size_t i = 0; i < list.size(); ++i) {
    if (i != 0) out += ", ";
    out += debug_string(list[i]);
  }
  out += ']';
  return out;
}

// Keeps an absent list, "None", distinct from an empty one, "Some([])".
std::string debug_string(const std::optional<std::vector<RenderCommand>>& list) {
  if (!list) return "None";
  return fmt::format("Some({})", debug_string(*list));
}

}  // namespace morvane
