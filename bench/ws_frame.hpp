// The head of one WebSocket frame (RFC 6455 5.2), read for the bench's own
// peers of the daemon (daemon-sink, floor-forwarder): no checks beyond what
// reading the frame needs.
#pragma once

#include <cstddef>
#include <cstdint>

struct FrameHead {
  bool fin = false;
  std::uint8_t op = 0;
  bool masked = false;
  std::uint64_t len = 0;     // the payload's bytes
  std::size_t mask_at = 0;   // where the masking key starts, when masked
  std::size_t size = 0;      // the head's bytes, the key included
};

// Reads the head at p[0..avail); false while it is not all there yet.
inline bool ReadFrameHead(const std::uint8_t* p, std::size_t avail, FrameHead& h) {
  if (avail < 2) return false;
  h.fin = p[0] & 0x80;
  h.op = p[0] & 0x0f;
  h.masked = p[1] & 0x80;
  h.len = p[1] & 0x7f;
  h.size = 2;
  if (h.len == 126) {
    if (avail < 4) return false;
    h.len = (std::uint64_t{p[2]} << 8) | p[3];
    h.size = 4;
  } else if (h.len == 127) {
    if (avail < 10) return false;
    h.len = 0;
    for (int i = 0; i < 8; ++i) h.len = (h.len << 8) | p[2 + i];
    h.size = 10;
  }
  h.mask_at = h.size;
  if (h.masked) h.size += 4;
  return avail >= h.size;
}
