// Shader library and render pipelines of the GL backend.
//
// Library data is GLSL text: a common part, then one section per function,
// each opened by a line
//   #pragma morvane_function vertex|fragment <name>
// A vertex function is `vec4 <name>(int vid)` returning the position in
// the layer's clip space (+y up = the target's top row); a fragment function is
// `vec4 <name>(vec2 position)` with the fragment's position in target pixels
// from the top-left corner (pixel centres at .5). The backend adds the binding
// model around them: vertex buffers as word-addressed buffer textures read by
// vertex_buffer_<slot>_u32 / _f32 (byte offsets within the bound record), the
// fragment texture slot sampled by sample_fragment_texture_0(coord), and the
// main() functions.
#include <algorithm>
#include <string_view>

#include <fmt/format.h>

#include "gpu/gl/objects.hpp"

namespace morvane::gpu::gl {
namespace {

constexpr std::string_view kMarker = "#pragma morvane_function ";

// Both stages see the same binding model; what a stage does not use the
// compiler drops. Each draw of the replay is instanced (commands.cpp): the
// instance's row of the instance table gives the word offset of its record
// in vertex buffer 0, and the layer (negative: none) and coordinate scale
// with which a layered texture stands in for fragment texture 0.
constexpr std::string_view kPrelude = R"(#version 330 core
uniform usamplerBuffer morvane_vertex_buffer_0;
uniform usamplerBuffer morvane_vertex_buffer_1;
int morvane_vertex_buffer_offset_0 = 0;
uniform int morvane_vertex_buffer_offset_1;
uniform sampler2D fragment_texture_0;
uniform sampler2DArray morvane_fragment_layers_0;
uint vertex_buffer_0_u32(int byte_offset) {
  return texelFetch(morvane_vertex_buffer_0, morvane_vertex_buffer_offset_0 + byte_offset / 4).r;
}
uint vertex_buffer_1_u32(int byte_offset) {
  return texelFetch(morvane_vertex_buffer_1, morvane_vertex_buffer_offset_1 + byte_offset / 4).r;
}
float vertex_buffer_0_f32(int byte_offset) { return uintBitsToFloat(vertex_buffer_0_u32(byte_offset)); }
float vertex_buffer_1_f32(int byte_offset) { return uintBitsToFloat(vertex_buffer_1_u32(byte_offset)); }
)";

constexpr std::string_view kVertexPrelude = R"(uniform usamplerBuffer morvane_instances;
uniform int morvane_instance_base;
flat out int morvane_texture_layer;
flat out vec2 morvane_texture_scale;
)";

constexpr std::string_view kFragmentPrelude = R"(flat in int morvane_texture_layer;
flat in vec2 morvane_texture_scale;
vec4 sample_fragment_texture_0(vec2 coord) {
  if (morvane_texture_layer < 0) {
    return texture(fragment_texture_0, coord);
  }
  return texture(morvane_fragment_layers_0, vec3(coord * morvane_texture_scale, float(morvane_texture_layer)));
}
)";

std::string vertex_epilogue(std::string_view name) {
  // Texture row 0 is window row 0 in GL, which is the bottom of GL's clip
  // space; the layer puts row 0 at +y. Flipping y here keeps pixel (0, 0) of every
  // target at its top-left corner (the reversed winding does not matter:
  // nothing is culled).
  return fmt::format(
      "\nvoid main() {{\n"
      "  uvec4 instance = texelFetch(morvane_instances, morvane_instance_base + gl_InstanceID);\n"
      "  morvane_vertex_buffer_offset_0 = int(instance.x);\n"
      "  morvane_texture_layer = int(instance.y);\n"
      "  morvane_texture_scale = uintBitsToFloat(instance.zw);\n"
      "  vec4 p = {}(gl_VertexID);\n"
      "  gl_Position = vec4(p.x, -p.y, p.z, p.w);\n"
      "}}\n",
      name);
}

std::string fragment_epilogue(std::string_view name) {
  return fmt::format(
      "\nout vec4 morvane_color_attachment_0;\n"
      "uniform bool morvane_target_bgra;\n"
      "void main() {{\n"
      "  vec4 c = {}(gl_FragCoord.xy);\n"
      "  morvane_color_attachment_0 = morvane_target_bgra ? c.bgra : c;\n"
      "}}\n",
      name);
}

// The info log of a shader or program, e.g. info_log(shader, glGetShaderiv, glGetShaderInfoLog).
template <class GetInteger, class GetLog>
std::string info_log(GLuint object, GetInteger get_integer, GetLog get_log) {
  GLint length = 0;
  get_integer(object, GL_INFO_LOG_LENGTH, &length);
  std::string log(static_cast<size_t>(std::max(length, 1)), '\0');
  get_log(object, length, nullptr, log.data());
  log.resize(log.find('\0') == std::string::npos ? log.size() : log.find('\0'));
  return log;
}

struct Section {
  GLenum stage;
  std::string name;
  size_t first_line;  // 1-based line of the section's first source line
  std::string_view text;
};

GLenum blend_factor(BlendFactor factor) {
  switch (factor) {
    case BlendFactor::Zero: return GL_ZERO;
    case BlendFactor::One: return GL_ONE;
    case BlendFactor::SourceColor: return GL_SRC_COLOR;
    case BlendFactor::OneMinusSourceColor: return GL_ONE_MINUS_SRC_COLOR;
    case BlendFactor::SourceAlpha: return GL_SRC_ALPHA;
    case BlendFactor::OneMinusSourceAlpha: return GL_ONE_MINUS_SRC_ALPHA;
    case BlendFactor::DestinationColor: return GL_DST_COLOR;
    case BlendFactor::OneMinusDestinationColor: return GL_ONE_MINUS_DST_COLOR;
    case BlendFactor::DestinationAlpha: return GL_DST_ALPHA;
    case BlendFactor::OneMinusDestinationAlpha: return GL_ONE_MINUS_DST_ALPHA;
  }
  return GL_ONE;
}

GLenum blend_operation(BlendOperation operation) {
  switch (operation) {
    case BlendOperation::Add: return GL_FUNC_ADD;
    case BlendOperation::Subtract: return GL_FUNC_SUBTRACT;
    case BlendOperation::ReverseSubtract: return GL_FUNC_REVERSE_SUBTRACT;
    case BlendOperation::Min: return GL_MIN;
    case BlendOperation::Max: return GL_MAX;
  }
  return GL_FUNC_ADD;
}

}  // namespace

CompiledFunction::~CompiledFunction() {
  context->make_current();
  glDeleteShader(shader);
}

std::unique_ptr<Function> GlLibrary::new_function_with_name(std::string_view name) {
  auto it = functions_.find(name);
  if (it == functions_.end()) {
    return nullptr;
  }
  return std::make_unique<GlFunction>(it->second);
}

namespace {

// The library text cut at its function lines: the common part, then one
// section per function.
struct ParsedLibrary {
  std::string_view common;
  std::vector<Section> sections;
};

Result<ParsedLibrary, std::string> parse_library(std::string_view text) {
  ParsedLibrary parsed;
  size_t line_number = 1;
  size_t pos = 0;
  size_t section_start = 0;
  auto close_section = [&](size_t end) {
    const std::string_view body = text.substr(section_start, end - section_start);
    if (parsed.sections.empty()) {
      parsed.common = body;
    } else {
      parsed.sections.back().text = body;
    }
  };
  while (pos < text.size()) {
    size_t end = text.find('\n', pos);
    if (end == std::string_view::npos) {
      end = text.size();
    }
    const std::string_view line = text.substr(pos, end - pos);
    if (line.starts_with(kMarker)) {
      close_section(pos);
      std::string_view rest = line.substr(kMarker.size());
      const size_t space = rest.find(' ');
      const std::string_view kind = rest.substr(0, space);
      std::string name(space == std::string_view::npos ? std::string_view{} : rest.substr(space + 1));
      while (!name.empty() && (name.back() == ' ' || name.back() == '\r')) {
        name.pop_back();
      }
      if ((kind != "vertex" && kind != "fragment") || name.empty()) {
        return failure(fmt::format("Invalid library data: bad function line {}", line_number));
      }
      parsed.sections.push_back(
          {kind == "vertex" ? GLenum{GL_VERTEX_SHADER} : GLenum{GL_FRAGMENT_SHADER}, name, line_number + 1, {}});
      section_start = std::min(end + 1, text.size());
    }
    pos = end + 1;
    ++line_number;
  }
  close_section(text.size());
  if (parsed.sections.empty()) {
    return failure(std::string("Invalid library data: no functions"));
  }
  return parsed;
}

// The library's one sampler: bilinear with clamped edges. Bitmaps drawn at
// their own size on whole pixels sample texel centres, so they come out
// unchanged; glyph quads at fractional positions and stretched colour glyphs
// are smoothed instead of snapping to texels.
void bind_sampler(const Context& context) {
  glSamplerParameteri(context.sampler, GL_TEXTURE_MIN_FILTER, GL_LINEAR);
  glSamplerParameteri(context.sampler, GL_TEXTURE_MAG_FILTER, GL_LINEAR);
  glSamplerParameteri(context.sampler, GL_TEXTURE_WRAP_S, GL_CLAMP_TO_EDGE);
  glSamplerParameteri(context.sampler, GL_TEXTURE_WRAP_T, GL_CLAMP_TO_EDGE);
  for (GLuint unit = 0; unit < kFragmentTextureSlots; ++unit) {
    glBindSampler(unit, context.sampler);
  }
  glBindSampler(kLayerArrayUnit, context.sampler);
}

// One section compiled with the binding model around it.
Result<std::shared_ptr<const CompiledFunction>, std::string> compile_function(
    const std::shared_ptr<Context>& context, std::string_view common, const Section& section) {
  const bool vertex = section.stage == GL_VERTEX_SHADER;
  const std::string source =
      fmt::format("{}{}#line 1\n{}\n#line {}\n{}{}", kPrelude, vertex ? kVertexPrelude : kFragmentPrelude,
                  common, section.first_line, section.text,
                  vertex ? vertex_epilogue(section.name) : fragment_epilogue(section.name));
  auto compiled = std::make_shared<CompiledFunction>();
  compiled->context = context;
  compiled->name = section.name;
  compiled->stage = section.stage;
  compiled->shader = glCreateShader(section.stage);
  const char* source_text = source.c_str();
  glShaderSource(compiled->shader, 1, &source_text, nullptr);
  glCompileShader(compiled->shader);
  GLint ok = GL_FALSE;
  glGetShaderiv(compiled->shader, GL_COMPILE_STATUS, &ok);
  if (ok != GL_TRUE) {
    return failure(fmt::format("Compilation of '{}' failed: {}", section.name,
                               info_log(compiled->shader, glGetShaderiv, glGetShaderInfoLog)));
  }
  return std::shared_ptr<const CompiledFunction>(std::move(compiled));
}

}  // namespace

MakeResult<Library> make_library(const std::shared_ptr<Context>& context,
                                 std::span<const uint8_t> data) {
  auto parsed =
      parse_library(std::string_view(reinterpret_cast<const char*>(data.data()), data.size()));
  if (!parsed) return failure(std::move(parsed).error());

  context->make_current();
  bind_sampler(*context);
  std::map<std::string, std::shared_ptr<const CompiledFunction>, std::less<>> functions;
  for (const Section& section : parsed->sections) {
    auto compiled = compile_function(context, parsed->common, section);
    if (!compiled) return failure(std::move(compiled).error());
    functions[section.name] = std::move(compiled).value();
  }
  return std::unique_ptr<Library>(std::make_unique<GlLibrary>(std::move(functions)));
}

// --- Pipeline -------------------------------------------------------------

MakeResult<RenderPipelineState> make_pipeline(const std::shared_ptr<Context>& context,
                                              const RenderPipelineDescriptor& descriptor) {
  const auto* vertex = dynamic_cast<const GlFunction*>(descriptor.vertex_function());
  const auto* fragment = dynamic_cast<const GlFunction*>(descriptor.fragment_function());
  if (vertex == nullptr || vertex->compiled().stage != GL_VERTEX_SHADER) {
    return failure(std::string("Vertex function is not a vertex function of this device"));
  }
  if (fragment == nullptr || fragment->compiled().stage != GL_FRAGMENT_SHADER) {
    return failure(std::string("Fragment function is not a fragment function of this device"));
  }
  context->make_current();
  const GLuint program = glCreateProgram();
  glAttachShader(program, vertex->compiled().shader);
  glAttachShader(program, fragment->compiled().shader);
  glLinkProgram(program);
  glDetachShader(program, vertex->compiled().shader);
  glDetachShader(program, fragment->compiled().shader);
  GLint ok = GL_FALSE;
  glGetProgramiv(program, GL_LINK_STATUS, &ok);
  if (ok != GL_TRUE) {
    std::string error = fmt::format("Linking '{}' with '{}' failed: {}", vertex->name(),
                                    fragment->name(),
                                    info_log(program, glGetProgramiv, glGetProgramInfoLog));
    glDeleteProgram(program);
    return failure(std::move(error));
  }
  auto pipeline = std::make_unique<GlPipeline>(context, program, descriptor.color_attachment0());
  warm_pipeline(context, *pipeline);
  return std::unique_ptr<RenderPipelineState>(std::move(pipeline));
}

GlPipeline::GlPipeline(std::shared_ptr<Context> context, GLuint program,
                       const RenderPipelineColorAttachmentDescriptor& attachment)
    : context_(std::move(context)), program_(program), attachment_(attachment) {
  glUseProgram(program_);
  for (size_t slot = 0; slot < kVertexBufferSlots; ++slot) {
    const GLint sampler =
        glGetUniformLocation(program_, fmt::format("morvane_vertex_buffer_{}", slot).c_str());
    if (sampler >= 0) {
      glUniform1i(sampler, kFirstVertexBufferUnit + static_cast<GLint>(slot));
    }
  }
  offset_1_location_ = glGetUniformLocation(program_, "morvane_vertex_buffer_offset_1");
  instance_base_location_ = glGetUniformLocation(program_, "morvane_instance_base");
  const GLint instances = glGetUniformLocation(program_, "morvane_instances");
  if (instances >= 0) {
    glUniform1i(instances, kInstanceTableUnit);
  }
  const GLint texture = glGetUniformLocation(program_, "fragment_texture_0");
  if (texture >= 0) {
    glUniform1i(texture, 0);
  }
  const GLint layers = glGetUniformLocation(program_, "morvane_fragment_layers_0");
  if (layers >= 0) {
    glUniform1i(layers, kLayerArrayUnit);
  }
  samples_texture_ = texture >= 0 || layers >= 0;
  // BGRA targets hold blue in GL's red channel (resources.cpp).
  const GLint bgra = glGetUniformLocation(program_, "morvane_target_bgra");
  if (bgra >= 0) {
    glUniform1i(bgra, attachment_.pixel_format == PixelFormat::BGRA8Unorm ? 1 : 0);
  }
  glUseProgram(0);
}

GlPipeline::~GlPipeline() {
  context_->make_current();
  glDeleteProgram(program_);
}

void GlPipeline::apply() const {
  glUseProgram(program_);
  if (attachment_.blending_enabled) {
    glEnable(GL_BLEND);
    glBlendEquationSeparate(blend_operation(attachment_.rgb_blend_operation),
                            blend_operation(attachment_.alpha_blend_operation));
    glBlendFuncSeparate(blend_factor(attachment_.source_rgb_blend_factor),
                        blend_factor(attachment_.destination_rgb_blend_factor),
                        blend_factor(attachment_.source_alpha_blend_factor),
                        blend_factor(attachment_.destination_alpha_blend_factor));
  } else {
    glDisable(GL_BLEND);
  }
}

}  // namespace morvane::gpu::gl
