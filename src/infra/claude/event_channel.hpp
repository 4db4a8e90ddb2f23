#pragma once
// The channel of a headless run's events (see util/channel.hpp).

#include "infra/claude/stream_event.hpp"
#include "util/channel.hpp"

namespace skiv::claude {

using skiv::make_channel;
using skiv::Receiver;
using skiv::Sender;

using EventSender = Sender<ClaudeStreamEvent>;
using EventReceiver = Receiver<ClaudeStreamEvent>;

}  // namespace skiv::claude
