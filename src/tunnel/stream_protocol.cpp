/*
 * Returns an owned std::string copy of kStreamAlpn.
 */
#include "tunnel/stream_protocol.h"

namespace tavrin::tunnel {

std::string build_stream_alpn() { return std::string(kStreamAlpn); }

}  // namespace tavrin::tunnel
