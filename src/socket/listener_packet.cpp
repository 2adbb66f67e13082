/*
 * Builds a sequenced-packet Unix listener by calling listen with the network kind fixed to
 * "unixpacket".
 */
#include "socket/listener.hpp"

namespace tesk::socket {

Result<std::unique_ptr<ownedListener>> ListenPacket(const std::string& path) { return listen(path, "unixpacket"); }

}  // namespace tesk::socket
