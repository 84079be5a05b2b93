// Writes the decoder fuzz targets' seed corpora: a few small valid messages
// of each kind, one file each, made with the protocol's own encoder so they
// follow the wire format as it is. Usage: fuzz_seed_gen <corpus dir>.
#include <cstdint>
#include <cstdio>
#include <filesystem>
#include <fstream>
#include <string>
#include <vector>

#include "morvane/protocol/messages.hpp"
#include "morvane/protocol/wire.hpp"

namespace {

namespace fs = std::filesystem;
using namespace morvane;

// Appends one encoded message with no length or separator. The targets decode until the input is
// used up, so each message must end where its own encoding says.
template <class T>
void append(std::vector<uint8_t>& out, const T& value) {
  const std::vector<uint8_t> bytes = encode_to_bytes(value);
  out.insert(out.end(), bytes.begin(), bytes.end());
}

// A file that cannot be opened leaves the stream failed, the write then does nothing and the
// result is false. A directory that cannot be created throws instead.
bool write(const fs::path& dir, const std::string& name, const std::vector<uint8_t>& bytes) {
  fs::create_directories(dir);
  // Binary mode keeps a 0x0A byte from being translated on platforms that do so; truncation lets a
  // rerun replace longer old contents.
  std::ofstream out(dir / (name + ".bin"), std::ios::binary | std::ios::trunc);
  out.write(reinterpret_cast<const char*>(bytes.data()), static_cast<std::streamsize>(bytes.size()));
  return static_cast<bool>(out);
}

}  // namespace

int main(int argc, char** argv) {
  if (argc != 2) {
    std::fprintf(stderr, "usage: %s <corpus dir>\n", argv[0]);
    return 2;
  }
  const fs::path root = argv[1];
  // `&=` does not short-circuit, so after one failed file the rest are still attempted and the
  // exit code becomes 1.
  bool ok = true;

  const fs::path control = root / "decode_control";
  ok &= write(control, "set_format", encode_to_bytes(ControlCommand{SetFormat{VideoFormat::Format1080p5994a}}));
  // Key output present here; the session below has the `std::nullopt` form.
  ok &= write(control, "route_output_key", encode_to_bytes(ControlCommand{RouteOutput{1, 2, uint16_t{3}}}));
  ok &= write(control, "set_timecode", encode_to_bytes(ControlCommand{SetTimecode{RP188{0x1, 0x12345678, 0x9abcdef0}}}));
  // Two RGBA pixels in one row, 2 * 1 * 4 = 8 bytes: opaque red, then blue at alpha 128.
  ok &= write(control, "add_bitmap_2x1",
              encode_to_bytes(ControlCommand{AddBitmap{7, 2, 1, {255, 0, 0, 255, 0, 0, 255, 128}}}));
  {
    // A whole session on standard input, back to back.
    std::vector<uint8_t> session;
    append(session, ControlCommand{GetChannelCount{}});
    append(session, ControlCommand{GetOutputCount{}});
    append(session, ControlCommand{SetupChannel{0}});
    append(session, ControlCommand{RouteOutput{0, 1, std::nullopt}});
    append(session, ControlCommand{ShowPreview{0}});
    append(session, ControlCommand{Exit{}});
    ok &= write(control, "session", session);
  }

  const fs::path render = root / "decode_render";
  ok &= write(render, "resume", encode_to_bytes(RenderCommandStreamMessage{Resume{}}));
  // Every drawing command except Text, with negative coordinates in Rect (y -20) and
  // RoundedRectRight (x -5).
  ok &= write(render, "shapes",
              encode_to_bytes(RenderCommandStreamMessage{SetChannelCommands{
                  0,
                  {Clear{Color{0, 0, 0, 0}}, Rect{10, -20, 300, 40, Color{255, 0, 0, 255}},
                   RoundedRect{1, 2, 8, 100, 50, Color{0, 255, 0, 128}},
                   RoundedRectLeft{3, 4, 5, 60, 20, Color{1, 2, 3, 4}},
                   RoundedRectRight{-5, 6, 7, 80, 30, Color{9, 8, 7, 6}}, Bitmap{100, 200, 7}}}}));
  // The string is 17 bytes of UTF-8: quotes and a newline, which the debug form must escape, plus
  // a two-byte and a four-byte character.
  ok &= write(render, "text",
              encode_to_bytes(RenderCommandStreamMessage{SetChannelCommands{
                  1,
                  {Text{RenderText{20, 100, "Score \"2\"\n\xC3\xA9 \xF0\x9F\x98\x80", Color{255, 255, 255, 255},
                                   48, FontStyle::BoldItalic, FontFamily::RobotoMono, FontAlignment::Fit,
                                   400}}}}}));
  {
    // Empty cases back to back: a command list with no entries, then a text of length zero with
    // `max_width` 0, then a message without fields.
    std::vector<uint8_t> stream;
    append(stream, RenderCommandStreamMessage{SetChannelCommands{0, {}}});
    append(stream, RenderCommandStreamMessage{
                       SetChannelCommands{2, {Text{RenderText{0, 0, "", Color{}, 12, FontStyle::Normal,
                                                                FontFamily::Roboto, FontAlignment::Center, 0}}}}});
    append(stream, RenderCommandStreamMessage{Resume{}});
    ok &= write(render, "stream", stream);
  }

  if (!ok) {
    std::fprintf(stderr, "failed to write the corpus under %s\n", root.c_str());
    return 1;
  }
  return 0;
}
