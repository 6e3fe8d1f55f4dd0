// The two-way copy of an opened relay, under the caps' rate gates and the
// quota's byte budget (relay.hpp describes what it guarantees).
#pragma once

#include <boost/asio/awaitable.hpp>
#include <cstdint>
#include <span>

#include "mux/session.hpp"
#include "net/dial.hpp"
#include "relay/relay.hpp"
#include "util/run_context.hpp"

namespace brisel::relay {

// Copies between `stream` and the connected `target` until either side ends
// or fails, or `stream_gone` is cancelled; `early` (bytes that came behind the
// request line) goes to the target first. Both are closed on return.
boost::asio::awaitable<void> pipe(mux::Stream& stream, net::Tcp::socket& target,
                                  std::span<const std::uint8_t> early, const Options& options,
                                  Counters& counters, RunContext& stream_gone);

}  // namespace brisel::relay
