// Fuzz target: the input as a font file; every colour glyph (up to
// kMaxGlyphs of them, 32 x 32 pixels at 32 pixels per em) has its COLRv1 paint graph converted to an instruction
// tree and drawn into a small raster, as the text renderer draws emoji.
//
// The converter ends the process when a glyph outline it needs does not load;
// that is its contract for the embedded font, so glyphs whose graph names
// such an outline are screened out first rather than reported as crashes.
#include <cstddef>
#include <cstdint>
#include <cstdlib>
#include <memory>
#include <map>
#include <optional>
#include <set>
#include <span>
#include <utility>
#include <vector>

#include <ft2build.h>
#include FT_FREETYPE_H
#include FT_COLOR_H
#include FT_MODULE_H
#include FT_SIZES_H

#include "text/colour_graph.hpp"
#include "text/colour_raster.hpp"

// Where the drawn pixels' sum goes, so that reading them is not optimised away.
volatile uint32_t g_pixel_sum = 0;

namespace {

using morvane::text::ColourRaster;
using morvane::text::FtOpaquePaint;

constexpr int32_t kRasterSide = 32;
// Bounds one input's work: colour glyphs drawn (enough for every glyph of the
// seed fonts, whose cyclic glyphs come late), glyph ids looked at, paints
// walked by the screen.
constexpr FT_Long kMaxGlyphs = 256;
constexpr FT_Long kMaxGlyphIds = 4096;
constexpr size_t kMaxScreenPaints = 100000;

// Plain heap allocation, as the text renderer's library has, so the
// sanitizers see FreeType's blocks.
void* ft_alloc(FT_Memory, long size) { return std::malloc(static_cast<size_t>(size)); }
void ft_free(FT_Memory, void* block) { std::free(block); }
void* ft_realloc(FT_Memory, long, long new_size, void* block) {
  return std::realloc(block, static_cast<size_t>(new_size));
}
FT_MemoryRec_ g_memory = {nullptr, ft_alloc, ft_free, ft_realloc};

struct LibraryDeleter {
  void operator()(FT_Library library) const { FT_Done_Library(library); }
};
struct FaceDeleter {
  void operator()(FT_Face face) const { FT_Done_Face(face); }
};
struct SizeDeleter {
  void operator()(FT_Size size) const { FT_Done_Size(size); }
};

// Whether every outline the graph under `root` names loads the way the
// converter loads it (one pixel per font unit, same flags).
class OutlineScreen {
 public:
  explicit OutlineScreen(FT_Face face) : face_(face) {}

  bool passes(FT_OpaquePaint root) {
    visited_.clear();
    pending_.assign(1, root);
    while (!pending_.empty()) {
      const FT_OpaquePaint paint = pending_.back();
      pending_.pop_back();
      if (!visited_.insert({paint.p, paint.insert_root_transform}).second) continue;
      if (visited_.size() > kMaxScreenPaints) return false;
      if (!visit(paint)) return false;
    }
    return true;
  }

 private:
  bool visit(FT_OpaquePaint opaque) {
    FT_COLR_Paint paint{};
    if (FT_Get_Paint(face_, opaque, &paint) == 0) return true;
    switch (paint.format) {
      case FT_COLR_PAINTFORMAT_COLR_LAYERS: {
        FT_LayerIterator iterator = paint.u.colr_layers.layer_iterator;
        FT_OpaquePaint layer{nullptr, 0};
        while (FT_Get_Paint_Layers(face_, &iterator, &layer) == 1) pending_.push_back(layer);
        return true;
      }
      case FT_COLR_PAINTFORMAT_GLYPH:
        pending_.push_back(paint.u.glyph.paint);
        return outline_loads(paint.u.glyph.glyphID);
      case FT_COLR_PAINTFORMAT_COLR_GLYPH: {
        FT_OpaquePaint root{nullptr, 0};
        if (FT_Get_Color_Glyph_Paint(face_, paint.u.colr_glyph.glyphID, FT_COLOR_NO_ROOT_TRANSFORM, &root) != 0) {
          pending_.push_back(root);
        }
        return true;
      }
      case FT_COLR_PAINTFORMAT_TRANSFORM: pending_.push_back(paint.u.transform.paint); return true;
      case FT_COLR_PAINTFORMAT_TRANSLATE: pending_.push_back(paint.u.translate.paint); return true;
      case FT_COLR_PAINTFORMAT_SCALE: pending_.push_back(paint.u.scale.paint); return true;
      case FT_COLR_PAINTFORMAT_ROTATE: pending_.push_back(paint.u.rotate.paint); return true;
      case FT_COLR_PAINTFORMAT_SKEW: pending_.push_back(paint.u.skew.paint); return true;
      case FT_COLR_PAINTFORMAT_COMPOSITE:
        pending_.push_back(paint.u.composite.source_paint);
        pending_.push_back(paint.u.composite.backdrop_paint);
        return true;
      default: return true;
    }
  }

  bool outline_loads(FT_UInt glyph) {
    if (auto it = loads_.find(glyph); it != loads_.end()) return it->second;
    const FT_Size previous = face_->size;
    FT_Size raw = nullptr;
    if (FT_New_Size(face_, &raw) != 0) return loads_[glyph] = false;
    std::unique_ptr<FT_SizeRec_, SizeDeleter> size(raw);
    FT_Activate_Size(raw);
    const FT_F26Dot6 upem = static_cast<FT_F26Dot6>(face_->units_per_EM) * 64;
    // NO_HINTING | NO_BITMAP | IGNORE_TRANSFORM | NO_AUTOHINT, as the converter.
    const bool ok = FT_Set_Char_Size(face_, upem, upem, 72, 72) == 0 && FT_Load_Glyph(face_, glyph, 0x880A) == 0;
    FT_Activate_Size(previous);
    return loads_[glyph] = ok;
  }

  FT_Face face_;
  std::set<std::pair<FT_Byte*, FT_Bool>> visited_;
  std::vector<FT_OpaquePaint> pending_;
  std::map<FT_UInt, bool> loads_;
};

void draw_glyph(FT_Face face, FT_UInt glyph, FT_OpaquePaint root, std::span<const FT_Color> palette) {
  std::optional<morvane::text::RenderInstruction> tree = morvane::text::render_colour_graph_node(
      face, FtOpaquePaint::from_ft(root), palette, palette.size(), morvane::Color{0, 0, 0, 255});
  if (!tree) return;
  // Place the glyph's clip box at the raster's corner when it has one, else
  // the baseline a fifth of the raster up.
  morvane::text::Transform transform;
  FT_ClipBox box;
  if (FT_Get_Color_Glyph_ClipBox(face, glyph, &box) != 0) {
    transform.m31 = -static_cast<float>(box.bottom_left.x) / 64.0f;
    transform.m32 = -static_cast<float>(box.bottom_left.y) / 64.0f;
  } else {
    transform.m32 = static_cast<float>(kRasterSide) / 5.0f;
  }
  ColourRaster raster(kRasterSide, kRasterSide);
  morvane::text::render_instructions(std::move(*tree), transform, raster, static_cast<float>(kRasterSide),
                                     static_cast<float>(kRasterSide));
  // Touch every pixel so that a bad write shows.
  uint32_t sum = 0;
  const uint8_t* pixels = raster.data();
  for (int32_t i = 0; i < raster.stride() * raster.height(); ++i) sum += pixels[i];
  g_pixel_sum = g_pixel_sum + sum;
}

}  // namespace

extern "C" int LLVMFuzzerTestOneInput(const uint8_t* data, size_t size) {
  FT_Library raw_library = nullptr;
  if (FT_New_Library(&g_memory, &raw_library) != 0) std::abort();
  std::unique_ptr<FT_LibraryRec_, LibraryDeleter> library(raw_library);
  FT_Add_Default_Modules(raw_library);

  FT_Face raw_face = nullptr;
  if (FT_New_Memory_Face(raw_library, data, static_cast<FT_Long>(size), 0, &raw_face) != 0) return 0;
  std::unique_ptr<FT_FaceRec_, FaceDeleter> face(raw_face);
  if (FT_Set_Pixel_Sizes(raw_face, 0, kRasterSide) != 0) return 0;

  // A font without a palette still draws: every index reads as transparent.
  std::span<const FT_Color> palette;
  FT_Palette_Data palette_data;
  FT_Color* colours = nullptr;
  if (FT_Palette_Data_Get(raw_face, &palette_data) == 0 && FT_Palette_Select(raw_face, 0, &colours) == 0 &&
      colours != nullptr) {
    palette = std::span<const FT_Color>(colours, palette_data.num_palette_entries);
  }

  OutlineScreen screen(raw_face);
  FT_Long drawn = 0;
  const FT_Long ids = raw_face->num_glyphs < kMaxGlyphIds ? raw_face->num_glyphs : kMaxGlyphIds;
  for (FT_Long g = 0; g < ids && drawn < kMaxGlyphs; ++g) {
    const auto glyph = static_cast<FT_UInt>(g);
    FT_OpaquePaint root{nullptr, 1};
    if (FT_Get_Color_Glyph_Paint(raw_face, glyph, FT_COLOR_INCLUDE_ROOT_TRANSFORM, &root) == 0) continue;
    ++drawn;
    if (!screen.passes(root)) continue;
    draw_glyph(raw_face, glyph, root, palette);
  }
  return 0;
}
