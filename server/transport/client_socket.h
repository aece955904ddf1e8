// What the write limits read of a client's TCP socket, and do to it: the bytes the client has
// acknowledged, and the reset that cuts it off. System calls on a descriptor the caller knows to
// be open; safe from any thread.
#pragma once

#include <cstdint>
#include <optional>

namespace zyvo_server {

// The bytes sent on `fd` that its peer's TCP has acknowledged, in all (the kernel's own count, the
// interim answers and the framing included); nullopt when `fd` is not a TCP socket.
std::optional<uint64_t> bytes_acknowledged(int fd);

// Resets the connection of `fd` (rather than a FIN behind the bytes the client never took): what
// waits to be written to it fails, and its kernel buffers go at once. `fd` stays open.
void reset_connection(int fd);

}  // namespace zyvo_server
