// Command queues, command buffers and encoders of the GL backend.
//
// Encoders record; commit() first copies every buffer range reported modified
// to the GPU, then replays the recorded passes in order, presents drawables
// and sets a fence that wait_until_completed() waits on. Recording keeps the
// layer's timing: the GPU reads buffer contents as they stand at commit, not
// as they stood when a draw was encoded, and buffer updates never land
// between the draws of one command buffer (which on a tiled software
// rasteriser would force a flush per draw).
//
// Replay merges consecutive draws that bind the same pipeline, buffers and
// texture (or texture array: small coverage textures are layers of one,
// resources.cpp) into one instanced draw, since a software driver spends
// more on each draw call than on the few pixels of a glyph. GL draws the
// instances of a draw in order, so the pixels are those of the draws one by
// one.
#include <algorithm>
#include <cstring>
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

// What one GL draw of the replay binds. Consecutive recorded draws that
// bind the same become one instanced draw; what differs between them (the
// record's offset in vertex buffer 0, the layer of a layered texture) is in
// their rows of the instance table.
struct DrawState {
  const GlPipeline* pipeline = nullptr;
  GLuint vertex_buffers[kVertexBufferSlots] = {0, 0};  // buffer textures
  size_t vertex_buffer_1_offset = 0;                  // bytes
  GLenum texture_target = GL_TEXTURE_2D;              // GL_TEXTURE_2D_ARRAY: layered
  GLuint texture = 0;
  GLenum mode = GL_TRIANGLES;
  GLint start = 0;
  GLsizei count = 0;
  friend bool operator==(const DrawState&, const DrawState&) = default;
};

struct GlBegin {
  const GlTexture* target;
  LoadAction load_action;
  ClearColor clear_color;
};
struct GlScissor {
  ScissorRect rect;  // inside the target
};
struct GlDraw {
  DrawState state;
  GLint first_instance = 0;  // row of the instance table
  GLsizei instances = 0;
};
using GlOp = std::variant<GlBegin, GlScissor, GlDraw>;

// A row of the instance table: word offset of the record in vertex buffer 0,
// the texture layer (~0: none) and the two coordinate scales (f32 bits).
struct InstanceRow {
  uint32_t record_word = 0;
  uint32_t layer = ~0u;
  uint32_t scale_u = 0;
  uint32_t scale_v = 0;
};

uint32_t float_bits(float value) {
  uint32_t bits = 0;
  std::memcpy(&bits, &value, sizeof bits);
  return bits;
}

// Turns recorded commands into GL operations and the instance table;
// bindings start empty in every pass, as the layer promises of a new encoder.
class Batcher {
 public:
  Batcher(std::vector<GlOp>& ops, std::vector<InstanceRow>& rows) : ops_(ops), rows_(rows) {}

  void run(const Command& command) { std::visit(*this, command); }

  void operator()(const BeginPass& pass) {
    target_ = nullptr;
    pipeline_ = nullptr;
    vertex_buffers_[0] = vertex_buffers_[1] = VertexBinding{};
    fragment_texture_ = nullptr;
    if (pass.target == nullptr || !pass.target->has_pixels()) {
      return;  // a target without pixels takes no draws
    }
    target_ = pass.target;
    ops_.push_back(GlBegin{pass.target, pass.load_action, pass.clear_color});
  }
  void operator()(const EndPass&) { target_ = nullptr; }
  void operator()(const SetPipeline& set) { pipeline_ = set.pipeline; }
  void operator()(const SetVertexBuffer& set) {
    if (set.index < kVertexBufferSlots) {
      vertex_buffers_[set.index] = {set.buffer, set.offset};
    }
  }
  void operator()(const SetFragmentTexture& set) {
    if (set.index == 0) {
      fragment_texture_ = set.texture;
    }
  }
  void operator()(const SetScissor& set) {
    if (target_ == nullptr) {
      return;
    }
    // Kept inside the target, as the layer promises of a scissor rectangle.
    const uint64_t x = std::min(set.rect.x, target_->width());
    const uint64_t y = std::min(set.rect.y, target_->height());
    const uint64_t width = std::min(set.rect.width, target_->width() - x);
    const uint64_t height = std::min(set.rect.height, target_->height() - y);
    ops_.push_back(GlScissor{{x, y, width, height}});
  }
  void operator()(const Draw& draw) {
    if (target_ == nullptr || pipeline_ == nullptr || draw.count <= 0 || draw.instances <= 0) {
      return;
    }
    DrawState state;
    state.pipeline = pipeline_;
    for (size_t slot = 0; slot < kVertexBufferSlots; ++slot) {
      const GlBuffer* buffer = vertex_buffers_[slot].buffer;
      state.vertex_buffers[slot] = buffer != nullptr ? buffer->buffer_texture() : 0;
    }
    state.vertex_buffer_1_offset = vertex_buffers_[1].offset;
    InstanceRow row;
    row.record_word = static_cast<uint32_t>(vertex_buffers_[0].offset / 4);
    row.scale_u = row.scale_v = float_bits(1.0f);
    // A pipeline that samples nothing binds nothing, so that its draws
    // batch whatever texture was left bound.
    const GlTexture* texture = pipeline_->samples_texture() ? fragment_texture_ : nullptr;
    if (texture != nullptr && texture->layered()) {
      state.texture_target = GL_TEXTURE_2D_ARRAY;
      state.texture = texture->array_texture();
      row.layer = texture->layer();
      row.scale_u = float_bits(static_cast<float>(texture->width()) / static_cast<float>(kLayerSide));
      row.scale_v = float_bits(static_cast<float>(texture->height()) / static_cast<float>(kLayerSide));
    } else if (texture != nullptr) {
      state.texture = texture->id();
    }
    state.mode = draw.mode;
    state.start = draw.start;
    state.count = draw.count;
    auto* last = ops_.empty() ? nullptr : std::get_if<GlDraw>(&ops_.back());
    if (last == nullptr || !(last->state == state)) {
      ops_.push_back(GlDraw{state, static_cast<GLint>(rows_.size()), 0});
      last = &std::get<GlDraw>(ops_.back());
    }
    rows_.insert(rows_.end(), static_cast<size_t>(draw.instances), row);
    last->instances += draw.instances;
  }

 private:
  struct VertexBinding {
    const GlBuffer* buffer = nullptr;
    size_t offset = 0;
  };
  std::vector<GlOp>& ops_;
  std::vector<InstanceRow>& rows_;
  const GlTexture* target_ = nullptr;
  const GlPipeline* pipeline_ = nullptr;
  VertexBinding vertex_buffers_[kVertexBufferSlots];
  const GlTexture* fragment_texture_ = nullptr;
};

// Issues the operations; GL's binding state is shared by passes and commits,
// so every binding is made afresh in each replay.
class Executor {
 public:
  explicit Executor(const Context& context) {
    glBindVertexArray(context.empty_vertex_array);
    glActiveTexture(GL_TEXTURE0 + static_cast<GLenum>(kInstanceTableUnit));
    glBindTexture(GL_TEXTURE_BUFFER, context.instance_texture);
  }
  ~Executor() {
    glDisable(GL_SCISSOR_TEST);
    glBindFramebuffer(GL_DRAW_FRAMEBUFFER, 0);
  }

  void run(const GlOp& op) { std::visit(*this, op); }

  void operator()(const GlBegin& pass) {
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
  void operator()(const GlScissor& set) {
    glEnable(GL_SCISSOR_TEST);
    // Window y is the target's row from the top (see resources.cpp).
    glScissor(static_cast<GLint>(set.rect.x), static_cast<GLint>(set.rect.y),
              static_cast<GLsizei>(set.rect.width), static_cast<GLsizei>(set.rect.height));
  }
  void operator()(const GlDraw& draw) {
    const DrawState& s = draw.state;
    if (s.pipeline != applied_pipeline_) {
      s.pipeline->apply();
      applied_pipeline_ = s.pipeline;
    }
    if (s.pipeline->vertex_buffer_1_offset_location() >= 0) {
      glUniform1i(s.pipeline->vertex_buffer_1_offset_location(),
                  static_cast<GLint>(s.vertex_buffer_1_offset / 4));
    }
    if (s.pipeline->instance_base_location() >= 0) {
      glUniform1i(s.pipeline->instance_base_location(), draw.first_instance);
    }
    for (size_t slot = 0; slot < kVertexBufferSlots; ++slot) {
      bind(kFirstVertexBufferUnit + static_cast<GLint>(slot), GL_TEXTURE_BUFFER, s.vertex_buffers[slot],
           bound_buffer_textures_[slot]);
    }
    // Only one of the two stands in for fragment texture 0; the other is
    // unbound, so that the driver sees one texture state per kind of draw.
    const bool layered = s.texture_target == GL_TEXTURE_2D_ARRAY;
    bind(0, GL_TEXTURE_2D, layered ? 0 : s.texture, bound_texture_);
    bind(kLayerArrayUnit, GL_TEXTURE_2D_ARRAY, layered ? s.texture : 0, bound_layers_);
    glDrawArraysInstanced(s.mode, s.start, s.count, draw.instances);
  }

 private:
  static void bind(GLint unit, GLenum target, GLuint texture, GLuint& bound) {
    if (bound != texture) {
      glActiveTexture(GL_TEXTURE0 + static_cast<GLenum>(unit));
      glBindTexture(target, texture);
      bound = texture;
    }
  }

  const GlTexture* target_ = nullptr;
  const GlPipeline* applied_pipeline_ = nullptr;
  // ~0 forces the first bind.
  GLuint bound_buffer_textures_[kVertexBufferSlots] = {~0u, ~0u};
  GLuint bound_texture_ = ~0u;
  GLuint bound_layers_ = ~0u;
};

// Replays `commands`: batches them, uploads the instance table and issues
// the draws.
void replay(Context& context, const std::vector<Command>& commands, std::vector<GlOp>& ops,
            std::vector<InstanceRow>& rows) {
  ops.clear();
  rows.clear();
  Batcher batcher(ops, rows);
  for (const Command& command : commands) {
    batcher.run(command);
  }
  // A new store each time, so that no draw of an earlier commit still
  // reading the table makes the driver wait.
  glBindBuffer(GL_TEXTURE_BUFFER, context.instance_buffer);
  // The store is larger than the rows (gl_store_bytes); what lies past them
  // is never read.
  const size_t row_bytes = rows.size() * sizeof(InstanceRow);
  glBufferData(GL_TEXTURE_BUFFER, static_cast<GLsizeiptr>(gl_store_bytes(row_bytes)), nullptr, GL_STREAM_DRAW);
  if (row_bytes > 0) {
    glBufferSubData(GL_TEXTURE_BUFFER, 0, static_cast<GLsizeiptr>(row_bytes), rows.data());
  }
  glBindBuffer(GL_TEXTURE_BUFFER, 0);
  Executor executor(context);
  for (const GlOp& op : ops) {
    executor.run(op);
  }
}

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

// The lists of finished command buffers, kept by their queue so that a
// frame's recording and replay reuse the storage of an earlier one instead
// of growing new lists draw by draw.
struct Recording {
  std::vector<Command> commands;
  std::vector<GlOp> ops;
  std::vector<InstanceRow> rows;
};
using CommandListPool = std::vector<Recording>;
// Enough for every card channel of a frame pass in flight at once.
constexpr size_t kPooledLists = 4;

class GlCommandBuffer final : public CommandBuffer {
 public:
  GlCommandBuffer(std::shared_ptr<Context> context, std::shared_ptr<CommandListPool> pool)
      : context_(std::move(context)), pool_(std::move(pool)) {
    if (!pool_->empty()) {
      recording_ = std::move(pool_->back());
      pool_->pop_back();
    } else {
      recording_.commands.reserve(256);
    }
  }
  ~GlCommandBuffer() override {
    if (fence_ != nullptr) {
      context_->make_current();
      glDeleteSync(fence_);
    }
    if (pool_->size() < kPooledLists) {
      recording_.commands.clear();
      pool_->push_back(std::move(recording_));
    }
  }

  std::unique_ptr<RenderCommandEncoder> render_command_encoder(
      const RenderPassDescriptor& descriptor) override {
    const RenderPassColorAttachmentDescriptor& attachment = descriptor.color_attachment0();
    recording_.commands.push_back(BeginPass{dynamic_cast<const GlTexture*>(attachment.texture),
                                            attachment.load_action, attachment.clear_color});
    return std::make_unique<GlRenderEncoder>(recording_.commands);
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
    replay(*context_, recording_.commands, recording_.ops, recording_.rows);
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
  Recording recording_;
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

void warm_pipeline(const std::shared_ptr<Context>& context, const GlPipeline& pipeline) {
  GlTexture target(context, {1, 1, PixelFormat::BGRA8Unorm});
  // One record that covers the target's pixel whichever pipeline reads it
  // (a rectangle at 0, 0 of size 1 x 1, then zeros), and a viewport of 1 x 1.
  GlBuffer record(context, 64);
  const float rect[4] = {0.0f, 0.0f, 1.0f, 1.0f};
  std::memcpy(record.contents(), rect, sizeof rect);
  record.did_modify_range(0, sizeof rect);
  GlBuffer viewport(context, 8);
  const uint32_t size[2] = {1, 1};
  std::memcpy(viewport.contents(), size, sizeof size);
  viewport.did_modify_range(0, sizeof size);
  for (GlBuffer* buffer : context->dirty_buffers) {
    buffer->flush();
  }
  context->dirty_buffers.clear();

  // Every kind of texture a draw can bind as fragment texture 0: none, a
  // layered coverage texture, one of its own, and the two colour formats;
  // sizes that are not powers of two, as glyphs, bitmaps and colour glyphs
  // mostly are (the driver's code differs for those).
  std::vector<std::unique_ptr<GlTexture>> textures;
  textures.push_back(nullptr);
  if (pipeline.samples_texture()) {
    const TextureDescriptor kinds[] = {{3, 3, PixelFormat::A8Unorm},
                                       {kLayerSide + 1, 3, PixelFormat::A8Unorm},
                                       {3, 3, PixelFormat::RGBA8Unorm},
                                       {3, 3, PixelFormat::BGRA8Unorm}};
    for (const TextureDescriptor& kind : kinds) {
      textures.push_back(std::make_unique<GlTexture>(context, kind));
    }
  }
  std::vector<Command> commands;
  commands.push_back(BeginPass{&target, LoadAction::Clear, ClearColor{}});
  commands.push_back(SetPipeline{&pipeline});
  commands.push_back(SetVertexBuffer{&record, 0, 0});
  commands.push_back(SetVertexBuffer{&viewport, 0, 1});
  for (const auto& texture : textures) {
    commands.push_back(SetFragmentTexture{texture.get(), 0});
    commands.push_back(Draw{GL_TRIANGLES, 0, 6, 1});
    // A pass of its own for each, so that no two draws merge.
    commands.push_back(EndPass{});
    commands.push_back(BeginPass{&target, LoadAction::Load, ClearColor{}});
    commands.push_back(SetPipeline{&pipeline});
    commands.push_back(SetVertexBuffer{&record, 0, 0});
    commands.push_back(SetVertexBuffer{&viewport, 0, 1});
  }
  commands.push_back(EndPass{});
  std::vector<GlOp> ops;
  std::vector<InstanceRow> rows;
  // The driver builds its code while the draws are issued, on this thread;
  // nothing waits for its workers to draw the pixel (one of them may be
  // held up behind another process's real-time thread).
  replay(*context, commands, ops, rows);
}

std::unique_ptr<CommandQueue> make_command_queue(std::shared_ptr<Context> context) {
  return std::make_unique<GlCommandQueue>(std::move(context));
}

}  // namespace morvane::gpu::gl
