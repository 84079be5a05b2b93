// Replies (reply_pipe), acknowledgements (ack_pipe) and timecode reports
// (timecode_pipe). A reply is u32 0 (success, then the value if any) or u32 1
// and the Error's wire index. Every integer is its own write: a failure between
// two writes leaves a partial reply on the pipe.
#pragma once

#include <cstdint>

#include "morvane/protocol/io.hpp"
#include "morvane/protocol/messages.hpp"
#include "morvane/protocol/result.hpp"
#include "morvane/protocol/types.hpp"
#include "morvane/protocol/wire.hpp"

namespace morvane {

// Success: 00 00 00 00; failure: write_error_reply.
IoStatus write_reply(ByteSink& sink, const Result<void, Error>& result);
// 01 00 00 00 then the wire index; returns the first failed write's error.
IoStatus write_error_reply(ByteSink& sink, Error error);
// 00 00 00 00 then the count as u32.
IoStatus write_count_reply(ByteSink& sink, uint32_t count);
// The acknowledgement of one render-command message: 00 00 00 00.
IoStatus write_ack(ByteSink& sink);
// Tag 0, the timecodes list, the reference; field by field.
IoStatus write_timecode_report(ByteSink& sink, const TimecodeReport& report);

// Client side.
// A success or error reply. Unknown result tags are invalid variant indexes.
DecodeResult<Result<void, Error>> read_reply(ByteSource& source);
// A count reply (or an error reply).
DecodeResult<Result<uint32_t, Error>> read_count_reply(ByteSource& source);
// One acknowledgement; anything but 00 00 00 00 is an invalid variant index.
DecodeResult<std::monostate> read_ack(ByteSource& source);

}  // namespace morvane
