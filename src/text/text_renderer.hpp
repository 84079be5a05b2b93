// One drawing thread's text state: the nine embedded fonts, glyph texture
// caches and glyph instance buffers. Built, used and dropped on one thread.
#pragma once

#include "gpu/gpu.hpp"
#include "gpu/render_state.hpp"
#include "morvane/protocol/types.hpp"

namespace morvane {

class TextRenderer {
 public:
  // TextRenderer::new on the thread's device; ends the process on failure.
  static TextRenderer create(gpu::Device& device);

  TextRenderer(TextRenderer&&) noexcept;
  TextRenderer& operator=(TextRenderer&&) noexcept;
  ~TextRenderer();

  // Both glyph instance counters to 0; once before each pass's first command.
  void reset_instances();

  // Draws one text command into the open pass; see the text module.
  void render_text(const RenderText& text, gpu::RenderCommandEncoder& encoder, RenderState& state);

  // (the text module adds its fields and helpers here)
};

}  // namespace morvane
