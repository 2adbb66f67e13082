// A client of the helper daemon's socket: connect, send one request, receive
// one response and the descriptor that may come with it.
#pragma once

#include <cstdint>
#include <span>
#include <string>
#include <string_view>

#include "base/context.hpp"
#include "base/error.hpp"
#include "base/fd.hpp"
#include "netadmin/conn.hpp"
#include "netadmin/protocol.hpp"

namespace tesk::netadmin {

// The answer to one request: the response and, for "open_tun" and
// "open_dns", the interface's TUN descriptor.
struct Reply {
  response Response;
  UniqueFd File;
};

// The raw answer: the response body as received and the descriptor, if any.
struct rawReply {
  std::string Body;
  UniqueFd File;
};

// Connects to the helper at socketPath, sends req and returns the answer.
// Every wait ends at ctx's deadline or cancellation. A connection closed
// without a response is an error: the request's outcome is then unknown.
Result<Reply> Call(const Context& ctx, const std::string& socketPath, const request& req);

// The same with a request body sent as given.
Result<rawReply> callRaw(const Context& ctx, const std::string& socketPath, std::string_view body);

// Receives one response packet on a connection that has sent its request.
Result<rawReply> receiveReply(const Context& ctx, packetConn& conn);

}  // namespace tesk::netadmin
