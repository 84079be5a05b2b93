// SetupChannel: makes a channel known to the card (when it has a frame store
// for it), the render thread, the UI thread and the command thread.
#pragma once

#include <cstdint>

#include "morvane/protocol/result.hpp"
#include "morvane/protocol/types.hpp"
#include "server/renderer.hpp"

namespace morvane::server {

// Control thread. Needs a current format (else ConfigurationError). Configures
// the frame store of a card channel (a failed card call or crosspoint
// look-up: ConfigurationError, the earlier calls stay), sends the
// ChannelSetup to the render thread (ConfigurationError once it has ended),
// inserts the channel into ChannelMap under its write lock and then waits,
// without deadline and holding no lock, until the UI thread signals that it
// has recorded the channel. ConfigurationError too when the signal closes
// unsent (the render thread ended before forwarding the set-up); the
// ChannelMap entry then stays.
Result<void, Error> setup_channel(Renderer& renderer, uint32_t channel);

}  // namespace morvane::server
