// RouteOutput: puts a channel's converter output on an SDI output (the fill)
// and, optionally, its key output on a second one.
#pragma once

#include "card/card_handle.hpp"
#include "morvane/protocol/messages.hpp"
#include "morvane/protocol/result.hpp"
#include "morvane/protocol/types.hpp"

namespace morvane::card {

// Control thread, with the current format. ConfigurationError for a format
// without a standard; InvalidOutput for an output not below the card's
// number of video outputs (nothing logged or changed in these cases).
// Otherwise one info record before every card step; a failed step answers
// ConfigurationError and leaves the earlier steps in place. The server keeps
// no record of routes.
Result<void, Error> route_output(const SharedCard& card, VideoFormat format, const RouteOutput& route);

}  // namespace morvane::card
