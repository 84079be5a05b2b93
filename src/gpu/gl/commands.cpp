// Command queues, command buffers and encoders of the GL backend.
//
// Encoders record; commit() first copies every buffer range reported modified
// to the GPU, then replays the recorded passes in order, presents drawables
// and sets a fence that wait_until_completed() waits on. Recording keeps
// Metal's timing: the GPU reads buffer contents as they stand at commit, not
// as they stood when a draw was encoded, and buffer updates never land
// between the draws of one command buffer (which on a tiled software
// rasteriser would force a flush per draw).
#include <algorithm>
#include <variant>

#include "gpu/gl/objects.hpp"

namespace morvane::gpu::gl {
namespace {

struct BeginPass {
  const GlTexture* target;
  LoadAction load_action;
  ClearColor clear_color;
};
struct EndPass {};
struct SetPipeline {
  const GlPipeline* pipeline;
};
struct SetVertexBuffer {
  const GlBuffer* buffer;
  size_t offset;
  size_t index;
};
struct SetFragmentTexture {
  const GlTexture* texture;
  size_t index;
};
struct SetScissor {
  ScissorRect rect;
};
struct Draw {
  GLenum mode;
  GLint start;
  GLsizei count;
  GLsizei instances;
};
using Command =
    std::variant<BeginPass, EndPass, SetPipeline, SetVertexBuffer, SetFragmentTexture, SetScissor, Draw>;

GLenum primitive_mode(PrimitiveType type) {
  switch (type) {
    case PrimitiveType::Point: return GL_POINTS;
    case PrimitiveType::Line: return GL_LINES;
    case PrimitiveType::LineStrip: return GL_LINE_STRIP;
    case PrimitiveType::Triangle: return GL_TRIANGLES;
    case PrimitiveType::TriangleStrip: return GL_TRIANGLE_STRIP;
  }
  return GL_TRIANGLES;
}

// Replays recorded commands; bindings start empty in every pass, as in a new
// Metal encoder.
class Replay {
 public:
  void run(const Command& command) { std::visit(*this, command); }

  void operator()(const BeginPass& pass) {
    *this = Replay{};
    if (pass.target == nullptr || pass.target->id() == 0) {
      return;  // a target without pixels takes no draws
    }
    target_ = pass.target;
    glBindFramebuffer(GL_DRAW_FRAMEBUFFER, target_->framebuffer());
    glViewport(0, 0, static_cast<GLsizei>(target_->width()), static_cast<GLsizei>(target_->height()));
    glDisable(GL_SCISSOR_TEST);
    if (pass.load_action == LoadAction::Clear) {
      // BGRA targets hold blue in GL's red channel (resources.cpp).
      const bool bgra = target_->pixel_format() == PixelFormat::BGRA8Unorm;
      const ClearColor& c = pass.clear_color;
      glClearColor(static_cast<float>(bgra ? c.blue : c.red), static_cast<float>(c.green),
                   static_cast<float>(bgra ? c.red : c.blue), static_cast<float>(c.alpha));
      glClear(GL_COLOR_BUFFER_BIT);
    }
  }
  void operator()(const EndPass&) {
    if (target_ != nullptr) {
      glDisable(GL_SCISSOR_TEST);
    }
    target_ = nullptr;
  }
  void operator()(const SetPipeline& set) { pipeline_ = set.pipeline; }
  void operator()(const SetVertexBuffer& set) {
    if (set.index < kVertexBufferSlots) {
      vertex_buffers_[set.index] = {set.buffer, set.offset};
    }
  }
  void operator()(const SetFragmentTexture& set) {
    if (set.index < kFragmentTextureSlots) {
      fragment_textures_[set.index] = set.texture;
    }
  }
  void operator()(const SetScissor& set) {
    if (target_ == nullptr) {
      return;
    }
    // Kept inside the target, as Metal requires of a scissor rectangle.
    const uint64_t x = std::min(set.rect.x, target_->width());
    const uint64_t y = std::min(set.rect.y, target_->height());
    const uint64_t width = std::min(set.rect.width, target_->width() - x);
    const uint64_t height = std::min(set.rect.height, target_->height() - y);
    glEnable(GL_SCISSOR_TEST);
    // Window y is the target's row from the top (see resources.cpp).
    glScissor(static_cast<GLint>(x), static_cast<GLint>(y), static_cast<GLsizei>(width),
              static_cast<GLsizei>(height));
  }
  void operator()(const Draw& draw) {
    if (target_ == nullptr || pipeline_ == nullptr || draw.count <= 0 || draw.instances <= 0) {
      return;
    }
    if (pipeline_ != applied_pipeline_) {
      pipeline_->apply();
      applied_pipeline_ = pipeline_;
    }
    for (size_t slot = 0; slot < kVertexBufferSlots; ++slot) {
      const VertexBinding& binding = vertex_buffers_[slot];
      const GLint location = pipeline_->vertex_buffer_offset_location(slot);
      if (location >= 0) {
        glUniform1i(location, static_cast<GLint>(binding.offset / 4));
      }
      const GLuint texture = binding.buffer != nullptr ? binding.buffer->buffer_texture() : 0;
      if (bound_buffer_textures_[slot] != texture) {
        glActiveTexture(GL_TEXTURE0 + static_cast<GLenum>(kFirstVertexBufferUnit) +
                        static_cast<GLenum>(slot));
        glBindTexture(GL_TEXTURE_BUFFER, texture);
        bound_buffer_textures_[slot] = texture;
      }
    }
    for (size_t slot = 0; slot < kFragmentTextureSlots; ++slot) {
      const GLuint texture = fragment_textures_[slot] != nullptr ? fragment_textures_[slot]->id() : 0;
      if (bound_textures_[slot] != texture) {
        glActiveTexture(GL_TEXTURE0 + static_cast<GLenum>(slot));
        glBindTexture(GL_TEXTURE_2D, texture);
        bound_textures_[slot] = texture;
      }
    }
    if (draw.instances == 1) {
      glDrawArrays(draw.mode, draw.start, draw.count);
    } else {
      glDrawArraysInstanced(draw.mode, draw.start, draw.count, draw.instances);
    }
  }

 private:
  struct VertexBinding {
    const GlBuffer* buffer = nullptr;
    size_t offset = 0;
  };
  const GlTexture* target_ = nullptr;
  const GlPipeline* pipeline_ = nullptr;
  const GlPipeline* applied_pipeline_ = nullptr;
  VertexBinding vertex_buffers_[kVertexBufferSlots];
  const GlTexture* fragment_textures_[kFragmentTextureSlots] = {};
  // GL binding state is shared by passes; ~0 forces the first bind.
  GLuint bound_buffer_textures_[kVertexBufferSlots] = {~0u, ~0u};
  GLuint bound_textures_[kFragmentTextureSlots] = {~0u};
};

class GlRenderEncoder final : public RenderCommandEncoder {
 public:
  explicit GlRenderEncoder(std::vector<Command>& commands) : commands_(&commands) {}
  void set_render_pipeline_state(const RenderPipelineState& state) override {
    record(SetPipeline{dynamic_cast<const GlPipeline*>(&state)});
  }
  void set_vertex_buffer(const Buffer& buffer, size_t offset, size_t index) override {
    record(SetVertexBuffer{dynamic_cast<const GlBuffer*>(&buffer), offset, index});
  }
  void set_fragment_texture(const Texture& texture, size_t index) override {
    record(SetFragmentTexture{dynamic_cast<const GlTexture*>(&texture), index});
  }
  void set_scissor_rect(const ScissorRect& rect) override { record(SetScissor{rect}); }
  void draw_primitives(PrimitiveType type, size_t vertex_start, size_t vertex_count,
                       size_t instance_count) override {
    record(Draw{primitive_mode(type), static_cast<GLint>(vertex_start),
                static_cast<GLsizei>(vertex_count), static_cast<GLsizei>(instance_count)});
  }
  void end_encoding() override {
    record(EndPass{});
    commands_ = nullptr;
  }

 private:
  void record(Command command) {
    if (commands_ != nullptr) {
      commands_->push_back(command);
    }
  }
  std::vector<Command>* commands_;  // nullptr once ended
};

// Nothing to do: every texture's pixels are visible to get_bytes once the
// command buffer that drew them has completed.
class GlBlitEncoder final : public BlitCommandEncoder {
 public:
  void synchronize_resource(const Texture&) override {}
  void end_encoding() override {}
};

// Command lists of finished command buffers, kept by their queue so that a
// frame's recording reuses the storage of an earlier one instead of growing
// a new list draw by draw.
using CommandListPool = std::vector<std::vector<Command>>;
constexpr size_t kPooledLists = 4;

class GlCommandBuffer final : public CommandBuffer {
 public:
  GlCommandBuffer(std::shared_ptr<Context> context, std::shared_ptr<CommandListPool> pool)
      : context_(std::move(context)), pool_(std::move(pool)) {
    if (!pool_->empty()) {
      commands_ = std::move(pool_->back());
      pool_->pop_back();
    } else {
      commands_.reserve(256);
    }
  }
  ~GlCommandBuffer() override {
    if (fence_ != nullptr) {
      context_->make_current();
      glDeleteSync(fence_);
    }
    if (pool_->size() < kPooledLists) {
      commands_.clear();
      pool_->push_back(std::move(commands_));
    }
  }

  std::unique_ptr<RenderCommandEncoder> render_command_encoder(
      const RenderPassDescriptor& descriptor) override {
    const RenderPassColorAttachmentDescriptor& attachment = descriptor.color_attachment0();
    commands_.push_back(BeginPass{dynamic_cast<const GlTexture*>(attachment.texture),
                                  attachment.load_action, attachment.clear_color});
    return std::make_unique<GlRenderEncoder>(commands_);
  }
  std::unique_ptr<BlitCommandEncoder> blit_command_encoder() override {
    return std::make_unique<GlBlitEncoder>();
  }
  void present_drawable(Drawable& drawable) override {
    if (auto* target = dynamic_cast<PresentTarget*>(&drawable)) {
      presents_.push_back(target);
    }
  }

  void commit() override {
    if (committed_) {
      return;
    }
    committed_ = true;
    context_->make_current();
    for (GlBuffer* buffer : context_->dirty_buffers) {
      buffer->flush();
    }
    context_->dirty_buffers.clear();
    glBindVertexArray(context_->empty_vertex_array);
    Replay replay;
    for (const Command& command : commands_) {
      replay.run(command);
    }
    replay(EndPass{});
    glBindFramebuffer(GL_DRAW_FRAMEBUFFER, 0);
    for (PresentTarget* target : presents_) {
      target->present();
    }
    fence_ = glFenceSync(GL_SYNC_GPU_COMMANDS_COMPLETE, 0);
    glFlush();
  }

  void wait_until_completed() override {
    if (fence_ == nullptr) {
      return;
    }
    context_->make_current();
    constexpr GLuint64 kSecond = 1'000'000'000;
    GLenum result = glClientWaitSync(fence_, GL_SYNC_FLUSH_COMMANDS_BIT, kSecond);
    while (result == GL_TIMEOUT_EXPIRED) {
      result = glClientWaitSync(fence_, 0, kSecond);
    }
    glDeleteSync(fence_);
    fence_ = nullptr;
  }

 private:
  std::shared_ptr<Context> context_;
  std::shared_ptr<CommandListPool> pool_;
  std::vector<Command> commands_;
  std::vector<PresentTarget*> presents_;  // borrowed until commit returns
  GLsync fence_ = nullptr;
  bool committed_ = false;
};

class GlCommandQueue final : public CommandQueue {
 public:
  explicit GlCommandQueue(std::shared_ptr<Context> context) : context_(std::move(context)) {}
  std::unique_ptr<CommandBuffer> command_buffer() override {
    return std::make_unique<GlCommandBuffer>(context_, pool_);
  }

 private:
  std::shared_ptr<Context> context_;
  std::shared_ptr<CommandListPool> pool_ = std::make_shared<CommandListPool>();
};

}  // namespace

std::unique_ptr<CommandQueue> make_command_queue(std::shared_ptr<Context> context) {
  return std::make_unique<GlCommandQueue>(std::move(context));
}

}  // namespace morvane::gpu::gl
