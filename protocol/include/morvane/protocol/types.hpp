// Records shared by the server and its clients. Field and variant order is the
// wire order: the encoding carries no names, so reordering anything here
// changes the protocol.
#pragma once

#include <cstdint>
#include <optional>
#include <string>
#include <variant>
#include <vector>

namespace morvane {

// Straight (not premultiplied) colour, each channel 0 to 255.
struct Color {
  uint8_t r = 0;
  uint8_t g = 0;
  uint8_t b = 0;
  uint8_t a = 0;
  friend bool operator==(const Color&, const Color&) = default;
};

enum class FontStyle : uint32_t { Normal = 0, Bold = 1, Italic = 2, BoldItalic = 3 };
enum class FontFamily : uint32_t { Roboto = 0, RobotoMono = 1 };
enum class FontAlignment : uint32_t { Left = 0, Center = 1, Right = 2, Fit = 3 };

// One text command. Positions in pixels of the channel's raster, y downwards;
// `y` is the baseline, `x` the left edge of the `max_width` wide area.
struct RenderText {
  int64_t x = 0;
  int64_t y = 0;
  std::string text;  // UTF-8
  Color color;
  uint64_t size = 0;  // pixels
  FontStyle style = FontStyle::Normal;
  FontFamily family = FontFamily::Roboto;
  FontAlignment alignment = FontAlignment::Left;
  uint64_t max_width = 0;  // pixels
  friend bool operator==(const RenderText&, const RenderText&) = default;
};

// The seven drawing commands, in wire order (variant index = position).
struct Clear {
  Color color;
  friend bool operator==(const Clear&, const Clear&) = default;
};
struct Rect {
  int64_t x = 0;
  int64_t y = 0;
  uint64_t width = 0;
  uint64_t height = 0;
  Color color;
  friend bool operator==(const Rect&, const Rect&) = default;
};
struct RoundedRect {
  int64_t x = 0;
  int64_t y = 0;
  uint64_t r = 0;  // corner radius, pixels
  uint64_t width = 0;
  uint64_t height = 0;
  Color color;
  friend bool operator==(const RoundedRect&, const RoundedRect&) = default;
};
// Same fields as RoundedRect; only the two left corners are rounded.
struct RoundedRectLeft {
  int64_t x = 0;
  int64_t y = 0;
  uint64_t r = 0;
  uint64_t width = 0;
  uint64_t height = 0;
  Color color;
  friend bool operator==(const RoundedRectLeft&, const RoundedRectLeft&) = default;
};
// Same fields as RoundedRect; only the two right corners are rounded.
struct RoundedRectRight {
  int64_t x = 0;
  int64_t y = 0;
  uint64_t r = 0;
  uint64_t width = 0;
  uint64_t height = 0;
  Color color;
  friend bool operator==(const RoundedRectRight&, const RoundedRectRight&) = default;
};
struct Text {
  RenderText text;
  friend bool operator==(const Text&, const Text&) = default;
};
struct Bitmap {
  int64_t x = 0;
  int64_t y = 0;
  uint32_t bitmap = 0;  // id given to AddBitmap
  friend bool operator==(const Bitmap&, const Bitmap&) = default;
};

using RenderCommand =
    std::variant<Clear, Rect, RoundedRect, RoundedRectLeft, RoundedRectRight, Text, Bitmap>;

// One LTC record as the card reads it. Wire order is dbb, high, low; the card
// library's own struct holds DBB, Low, High.
struct RP188 {
  uint32_t dbb = 0;
  uint32_t high = 0;
  uint32_t low = 0;
  friend bool operator==(const RP188&, const RP188&) = default;
};

// Numbered from 1 in memory; on the wire each value travels as number - 1.
enum class Error : int32_t {
  MetalError = 1,
  NoSuchDevice = 2,
  DeviceNotReady = 3,
  DeviceBusy = 4,
  ConfigurationError = 5,
  InvalidChannel = 6,
  InvalidOutput = 7,
  UnsupportedFormat = 8,
  InvalidBitmap = 9,
  BitmapAlreadySet = 10,
  OutOfBounds = 11,
  InternalError = 12,
};

constexpr uint32_t error_wire_index(Error e) { return static_cast<uint32_t>(e) - 1; }

}  // namespace morvane
