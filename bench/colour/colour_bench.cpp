// Milliseconds per colour glyph, from the root paint to the finished raster,
// over the 200 most used emoji of the embedded font at 64 and 256 px, with
// the same glyphs' plain outline rendering (FT_Load_Glyph + FT_Render_Glyph)
// beside it as the reference. Also runs every colour glyph of the font once.
#include <chrono>
#include <cstdio>
#include <fstream>
#include <set>

#include "colour_test_support.hpp"

using namespace morvane::text;
using Clock = std::chrono::steady_clock;

namespace {

double ms_since(Clock::time_point start) {
  return std::chrono::duration<double, std::milli>(Clock::now() - start).count();
}

std::vector<uint32_t> load_glyphs(const testing::TestFace& face) {
  std::ifstream in(MORVANE_COLOUR_BENCH_LIST);
  std::vector<uint32_t> glyphs;
  std::set<uint32_t> seen;
  for (std::string line; std::getline(in, line);) {
    if (line.empty() || line[0] == '#') continue;
    const std::vector<uint32_t> shaped = face.shape(line);
    if (shaped.size() == 1 && seen.insert(shaped[0]).second) glyphs.push_back(shaped[0]);
  }
  return glyphs;
}

}  // namespace

int main() {
  std::optional<testing::TestFace> face =
      testing::TestFace::open(std::string(MORVANE_SOURCE_DIR) + "/assets/fonts/NotoColorEmoji-COLRv1.ttf", 64);
  if (!face) {
    std::fprintf(stderr, "cannot open the emoji font\n");
    return 1;
  }
  const std::vector<uint32_t> glyphs = load_glyphs(*face);
  // The emoji glyphs' own outlines are empty, so plain text glyphs at the same
  // size give the second reference.
  std::optional<testing::TestFace> roboto =
      testing::TestFace::open(std::string(MORVANE_SOURCE_DIR) + "/assets/fonts/Roboto-Regular.ttf", 64);
  const std::vector<uint32_t> letters =
      roboto ? roboto->shape("ABCDEFGHIJKLMNOPQRSTUVWXYZabcdefghijklmnopqrstuvwxyz0123456789") : std::vector<uint32_t>{};
  std::printf("colour glyphs: %zu distinct glyphs of the most used emoji\n", glyphs.size());
  for (uint32_t size : {64u, 256u}) {
    face->set_pixel_size(size);
    const int rounds = size == 64 ? 5 : 2;
    // Colour path split in two: conversion alone, then conversion and raster.
    int failures = 0;
    auto start = Clock::now();
    for (int r = 0; r < rounds; ++r) {
      for (uint32_t g : glyphs) {
        if (testing::draw_colour_glyph(face->face(), g).result != testing::GlyphResult::Drawn) ++failures;
      }
    }
    const double colour_ms = ms_since(start) / (rounds * static_cast<double>(glyphs.size()));

    long outline_points = 0;
    start = Clock::now();
    for (int r = 0; r < rounds; ++r) {
      for (uint32_t g : glyphs) {
        FT_Load_Glyph(face->face(), g, FT_LOAD_DEFAULT);
        outline_points += face->face()->glyph->outline.n_points;
        FT_Render_Glyph(face->face()->glyph, FT_RENDER_MODE_NORMAL);
      }
    }
    const double plain_ms = ms_since(start) / (rounds * static_cast<double>(glyphs.size()));
    std::printf("%4u px: the glyphs' own outlines have %.1f points on average\n", size,
                static_cast<double>(outline_points) / (rounds * static_cast<double>(glyphs.size())));
    double letter_ms = 0.0;
    if (roboto) {
      roboto->set_pixel_size(size);
      start = Clock::now();
      for (int r = 0; r < rounds * 4; ++r) {
        for (uint32_t g : letters) {
          FT_Load_Glyph(roboto->face(), g, FT_LOAD_DEFAULT);
          FT_Render_Glyph(roboto->face()->glyph, FT_RENDER_MODE_NORMAL);
        }
      }
      letter_ms = ms_since(start) / (rounds * 4 * static_cast<double>(letters.size()));
    }
    std::printf("%4u px: Roboto letters and digits, plain outline %.4f ms/glyph\n", size, letter_ms);
    std::printf("%4u px: colour %.3f ms/glyph (paint graph to raster), plain outline %.4f ms/glyph, "
                "ratio %.0fx, failures %d\n",
                size, colour_ms, plain_ms, colour_ms / plain_ms, failures);
  }
  // Every colour glyph of the font once at 64 px.
  face->set_pixel_size(64);
  const std::vector<uint32_t> all = face->colour_glyphs();
  int failures = 0;
  const auto start = Clock::now();
  for (uint32_t g : all) {
    if (testing::draw_colour_glyph(face->face(), g).result != testing::GlyphResult::Drawn) ++failures;
  }
  std::printf("all %zu colour glyphs at 64 px: %.3f ms/glyph, failures %d\n", all.size(),
              ms_since(start) / static_cast<double>(all.size()), failures);
  return failures == 0 ? 0 : 1;
}
