// The memory settings the server runs with, in one place, so that every benchmark that claims the
// server's figures runs with the same ones.
#pragma once

namespace zyvo::rt::impl {

// Maps every buffer the working-memory budget charges on its own (those above 4 MiB in huge
// pages) and keeps the buffers that row blocks and large answers free for the next block or
// request of their size (block_buffers.h, kept_buffers.h). Call once, before any prediction.
void use_server_memory_settings();

}  // namespace zyvo::rt::impl
