/*
 * Sends one request to the helper over a sequenced-packet socket and receives its single reply.
 * Call encodes the request and hands it to callRaw. callRaw dials, sends the body as one packet
 * and passes the connection to receiveReply, which checks the framing and keeps at most one
 * descriptor; Call then decodes the body. The context is watched only during each send or receive.
 */
#include "netadmin/client.hpp"

#include <sys/socket.h>

#include "netadmin/descriptors.hpp"
#include "netadmin/framing.hpp"

namespace tesk::netadmin {

namespace {

// One byte more than the largest body tells an oversize packet from a full one.
constexpr size_t responseBodyBuffer = maxMessageSize + 1;

}  // namespace

Result<rawReply> receiveReply(const Context& ctx, packetConn& conn) {
  // Watching lets cancellation of ctx end the wait; the pointer is cleared right after so the
  // connection holds no reference to ctx.
  conn.watch(&ctx);
  auto packet = conn.receive(responseBodyBuffer, descriptorControlSize);
  conn.watch(nullptr);
  if (!packet) return fail(errorf("netadmin: reading response: %w", packet.error()));

  // Parsing comes first, so descriptors of a packet rejected below are owned and closed when files
  // goes away.
  auto files = parseDescriptors(packet->control);
  if (packet->body.empty() && packet->control.empty()) {
    return fail(Error("netadmin: helper closed the connection without a response"));
  }
  // A body one byte over the limit fits the buffer but fails here; control bytes that yield no
  // descriptor, or more than one descriptor, also fail.
  if ((packet->flags & (MSG_TRUNC | MSG_CTRUNC)) != 0 || packet->body.size() > maxMessageSize ||
      files.size() > 1 || (files.empty() && !packet->control.empty())) {
    return fail(Error("netadmin: response framing is invalid"));
  }
  rawReply reply;
  reply.Body = std::move(packet->body);
  if (!files.empty()) reply.File = std::move(files.front());
  return reply;
}

Result<rawReply> callRaw(const Context& ctx, const std::string& socketPath, std::string_view body) {
  auto conn = dialPacket(ctx, socketPath);
  if (!conn) return fail(errorf("netadmin: connecting to helper: %w", conn.error()));
  conn->watch(&ctx);
  auto sent = conn->send(body);
  conn->watch(nullptr);
  if (!sent) return fail(errorf("netadmin: sending request: %w", sent.error()));
  // For a packet socket, a partial send is reported as a protocol error.
  if (*sent != body.size()) return fail(errorf("%w: incomplete request write", Error::of(errProtocol)));
  return receiveReply(ctx, *conn);
}

Result<Reply> Call(const Context& ctx, const std::string& socketPath, const request& req) {
  auto body = TRY(encodeMessage(req));
  auto raw = TRY(callRaw(ctx, socketPath, body));
  Reply reply;
  if (auto r = decodeMessage(raw.Body, reply.Response); !r) {
    return fail(errorf("netadmin: decoding response: %w", r.error()));
  }
  reply.File = std::move(raw.File);
  return reply;
}

}  // namespace tesk::netadmin
