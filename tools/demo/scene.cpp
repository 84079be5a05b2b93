#include "scene.hpp"

#include <algorithm>
#include <array>
#include <cmath>
#include <string>

namespace morvane::demo {

namespace {

struct Vec {
  double x;
  double y;
};

double segment_distance(Vec p, Vec a, Vec b) {
  const double dx = b.x - a.x;
  const double dy = b.y - a.y;
  const double t = std::clamp(((p.x - a.x) * dx + (p.y - a.y) * dy) / (dx * dx + dy * dy), 0.0, 1.0);
  return std::hypot(p.x - (a.x + t * dx), p.y - (a.y + t * dy));
}

// Signed distance to a rounded square of half size h and radius r, centred at 0.5.
double rounded_square_distance(Vec p, double h, double r) {
  const double qx = std::abs(p.x - 0.5) - (h - r);
  const double qy = std::abs(p.y - 0.5) - (h - r);
  return std::hypot(std::max(qx, 0.0), std::max(qy, 0.0)) + std::min(std::max(qx, qy), 0.0) - r;
}

uint8_t to_byte(double v) { return static_cast<uint8_t>(std::lround(std::clamp(v, 0.0, 1.0) * 255.0)); }

}  // namespace

LogoBitmap make_logo(uint32_t size) {
  LogoBitmap logo{size, size, std::vector<uint8_t>(std::size_t{size} * size * 4)};
  // The "M" as one stroked polyline, in unit coordinates.
  constexpr std::array<Vec, 5> m = {{{0.25, 0.73}, {0.25, 0.29}, {0.5, 0.56}, {0.75, 0.29}, {0.75, 0.73}}};
  constexpr double stroke = 0.055;  // half width
  constexpr int kSamples = 4;       // per axis, for anti-aliasing
  for (uint32_t y = 0; y < size; ++y) {
    for (uint32_t x = 0; x < size; ++x) {
      double badge = 0;
      double letter = 0;
      double shade = 0;
      for (int sy = 0; sy < kSamples; ++sy) {
        for (int sx = 0; sx < kSamples; ++sx) {
          const Vec p{(x + (sx + 0.5) / kSamples) / size, (y + (sy + 0.5) / kSamples) / size};
          const bool in_badge = rounded_square_distance(p, 0.48, 0.14) <= 0;
          badge += in_badge;
          double d = 1e9;
          for (std::size_t i = 0; i + 1 < m.size(); ++i) d = std::min(d, segment_distance(p, m[i], m[i + 1]));
          letter += in_badge && d <= stroke;
          // A soft drop shadow of the letter, down and to the right.
          double ds = 1e9;
          const Vec ps{p.x - 0.02, p.y - 0.025};
          for (std::size_t i = 0; i + 1 < m.size(); ++i) ds = std::min(ds, segment_distance(ps, m[i], m[i + 1]));
          shade += in_badge && ds <= stroke;
        }
      }
      const double n = kSamples * kSamples;
      badge /= n;
      letter /= n;
      shade /= n;
      // Diagonal gradient from amber at the top left to crimson at the bottom right,
      // with a glossy highlight over the upper half.
      const double t = (double(x) + double(y)) / (2.0 * size);
      double r = 1.0 * (1 - t) + 0.78 * t;
      double g = 0.62 * (1 - t) + 0.10 * t;
      double b = 0.10 * (1 - t) + 0.20 * t;
      const double gloss = y < size / 2 ? 0.18 * (1.0 - double(y) / (size / 2.0)) : 0.0;
      r += (1 - r) * gloss;
      g += (1 - g) * gloss;
      b += (1 - b) * gloss;
      r *= 1 - 0.35 * shade;
      g *= 1 - 0.35 * shade;
      b *= 1 - 0.35 * shade;
      r = r * (1 - letter) + letter;
      g = g * (1 - letter) + letter;
      b = b * (1 - letter) + letter;
      uint8_t* px = &logo.rgba[(std::size_t{y} * size + x) * 4];
      px[0] = to_byte(r);
      px[1] = to_byte(g);
      px[2] = to_byte(b);
      px[3] = to_byte(badge);
    }
  }
  return logo;
}

std::vector<RenderCommand> lower_third(uint32_t logo_id, const char* headline, const char* clock) {
  const Color navy{12, 30, 72, 255};
  const Color steel{30, 86, 160, 255};
  const Color amber{255, 150, 20, 255};
  const Color white{255, 255, 255, 255};
  const Color red{214, 24, 40, 255};
  const Color ticker{8, 18, 44, 255};

  auto text = [](int64_t x, int64_t y, std::string s, Color c, uint64_t size, FontStyle style,
                 FontFamily family, FontAlignment align, uint64_t max_width) {
    RenderText t;
    t.x = x;
    t.y = y;
    t.text = std::move(s);
    t.color = c;
    t.size = size;
    t.style = style;
    t.family = family;
    t.alignment = align;
    t.max_width = max_width;
    return RenderCommand(Text{t});
  };

  std::vector<RenderCommand> list;
  // Logo plate, then the name bar and the subtitle bar growing out of it.
  list.push_back(RoundedRectLeft{150, 790, 20, 176, 176, navy});
  list.push_back(RoundedRectRight{326, 790, 22, 1040, 104, navy});
  // The subtitle bar overlaps the two rows where the edges of both bars fade,
  // so no half-covered seam shows in the key between them.
  list.push_back(RoundedRectRight{326, 892, 22, 800, 74, steel});
  list.push_back(Rect{326, 790, 8, 176, amber});
  list.push_back(Rect{334, 892, 1032, 3, Color{255, 255, 255, 60}});
  list.push_back(Bitmap{172, 812, logo_id});
  list.push_back(text(366, 864, headline ? headline : "Morvane Evening News", white, 60,
                      FontStyle::Bold, FontFamily::Roboto, FontAlignment::Left, 960));
  list.push_back(text(366, 943, "Live from Studio 1 \xF0\x9F\x8E\xA5 Election night special", white, 36,
                      FontStyle::Normal, FontFamily::Roboto, FontAlignment::Left, 740));
  // LIVE tag beside the name bar.
  list.push_back(RoundedRect{1384, 812, 12, 148, 60, red});
  list.push_back(text(1384, 856, "LIVE", white, 38, FontStyle::Bold, FontFamily::Roboto,
                      FontAlignment::Center, 148));
  // Clock bug, top right.
  list.push_back(RoundedRect{1640, 56, 14, 210, 70, Color{0, 0, 0, 200}});
  list.push_back(Rect{1640, 118, 210, 8, amber});
  list.push_back(text(1640, 106, clock, white, 44, FontStyle::Bold, FontFamily::RobotoMono,
                      FontAlignment::Center, 210));
  // Ticker along the bottom.
  list.push_back(Rect{0, 1004, 1920, 52, ticker});
  list.push_back(Rect{0, 1004, 190, 52, amber});
  list.push_back(text(0, 1041, "MARKETS", navy, 30, FontStyle::Bold, FontFamily::Roboto,
                      FontAlignment::Center, 190));
  list.push_back(text(214, 1041,
                      "FTSE 100  7,712  +0.4%     DAX  16,051  \xE2\x88\x92" "0.2%     "
                      "Dow  37,440  +0.6%     EUR/USD  1.0921     Brent  $82.40  \xE2\x88\x92" "1.1%",
                      white, 30, FontStyle::Normal, FontFamily::Roboto, FontAlignment::Left, 1680));
  return list;
}

}  // namespace morvane::demo
