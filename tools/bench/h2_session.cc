#include "bench/h2_session.h"

#include <algorithm>

#include "bench/h2_frames.h"

namespace tarsk::bench::h2 {

namespace {

// Request frames are queued while fewer than this many bytes wait: enough
// to keep a socket busy, little enough that 20,000 sessions stay small.
constexpr size_t kOutputHighWater = 256 * 1024;
// Received data is credited back once this much has come in.
constexpr int64_t kCreditEvery = 32 * 1024;
constexpr int64_t kMaxWindow = 0x7fffffff;

uint32_t Uint32At(std::string_view bytes, size_t at) {
  auto byte = [&](size_t i) { return static_cast<uint32_t>(static_cast<uint8_t>(bytes[at + i])); };
  return byte(0) << 24 | byte(1) << 16 | byte(2) << 8 | byte(3);
}

std::string Uint32Bytes(uint32_t v) {
  return {static_cast<char>(v >> 24), static_cast<char>((v >> 16) & 0xff),
          static_cast<char>((v >> 8) & 0xff), static_cast<char>(v & 0xff)};
}

}  // namespace

uint64_t RequestWireBytes(size_t header_block_bytes, size_t message_bytes) {
  const uint64_t frames = (message_bytes + kMaxFramePayload - 1) / kMaxFramePayload;
  return kFrameHeaderBytes + header_block_bytes + frames * kFrameHeaderBytes + message_bytes;
}

Session::Session()
    : conn_window_(kInitialWindow), peer_initial_window_(kInitialWindow) {
  out_.append(kPreface);
  queued_ += kPreface.size();
  Append(kSettings, 0, 0, {});
}

void Session::Append(uint8_t type, uint8_t flags, uint32_t stream, std::string_view payload) {
  AppendFrame(&out_, type, flags, stream, payload);
  queued_ += kFrameHeaderBytes + payload.size();
}

void Session::StartCall(std::string_view header_block,
                        std::shared_ptr<const std::string> message) {
  call_ = Call{.stream = next_stream_};
  next_stream_ += 2;
  message_ = std::move(message);
  message_sent_ = 0;
  stream_window_ = peer_initial_window_;
  stream_unacked_ = 0;
  stream_received_ = 0;
  Append(kHeaders, kEndHeaders, call_.stream, header_block);
  request_queued_ += kFrameHeaderBytes + header_block.size();
  Pump();
}

void Session::Pump() {
  while (message_ != nullptr && !call_.sent && !call_.ended &&
         out_.size() - out_pos_ < kOutputHighWater) {
    const size_t left = message_->size() - message_sent_;
    const int64_t window = std::min(conn_window_, stream_window_);
    // An empty message still needs its END_STREAM; it costs no window.
    if (left > 0 && window <= 0) return;
    const size_t n = std::min<size_t>({left, kMaxFramePayload, static_cast<size_t>(
                                                                  std::max<int64_t>(window, 0))});
    const bool last = n == left;
    Append(kData, last ? kEndStream : 0, call_.stream,
           std::string_view(*message_).substr(message_sent_, n));
    request_queued_ += kFrameHeaderBytes + n;
    message_sent_ += n;
    conn_window_ -= static_cast<int64_t>(n);
    stream_window_ -= static_cast<int64_t>(n);
    if (last) call_.sent = true;
  }
}

void Session::Consumed(size_t n) {
  out_pos_ = std::min(out_.size(), out_pos_ + n);
  if (out_pos_ == out_.size()) {
    out_.clear();
    out_pos_ = 0;
    // Fleets hold thousands of idle sessions: give back what a call took.
    if (out_.capacity() > 4096) out_.shrink_to_fit();
  } else if (out_pos_ >= kOutputHighWater) {
    out_.erase(0, out_pos_);
    out_pos_ = 0;
  }
  Pump();
}

void Session::EndCall(bool reset) {
  if (call_.ended) return;
  call_.ended = true;
  call_.reset = reset;
  // The server answered before taking the whole request (an error does):
  // the rest is not sent, and the stream is given up on this side too.
  if (!call_.sent && !reset) Append(kRstStream, 0, call_.stream, Uint32Bytes(kCancel));
  message_.reset();
}

base::Error Session::Feed(std::string_view bytes) {
  in_.append(bytes);
  const std::string_view view = in_;
  size_t pos = 0;
  base::Error err;
  while (err.ok()) {
    const std::optional<FrameHeader> header = ParseFrameHeader(view.substr(pos));
    if (!header.has_value()) break;
    if (header->length > kMaxFramePayload) {
      err = base::Error::New("a frame of " + std::to_string(header->length) +
                             " bytes, more than the 16384 this client allows");
      break;
    }
    if (view.size() - pos < kFrameHeaderBytes + header->length) break;
    err = Handle(header->type, header->flags, header->stream,
                 view.substr(pos + kFrameHeaderBytes, header->length));
    pos += kFrameHeaderBytes + header->length;
    // After every frame, not once per read: what is sent (and whether a
    // request is whole before the server ends its stream) must not depend
    // on how the reads cut the frames.
    Pump();
  }
  in_.erase(0, pos);
  if (in_.empty() && in_.capacity() > 4096) in_.shrink_to_fit();
  return err;
}

base::Error Session::Handle(uint8_t type, uint8_t flags, uint32_t stream,
                            std::string_view payload) {
  const bool current = stream != 0 && stream == call_.stream && !call_.ended;
  switch (type) {
    case kData: {
      // Padding counts against the window like the data it pads.
      const auto length = static_cast<int64_t>(payload.size());
      if ((flags & kPadded) != 0) {
        if (payload.empty() || static_cast<uint8_t>(payload[0]) >= payload.size()) {
          return base::Error::New("a DATA frame padded beyond its length");
        }
        payload = payload.substr(1, payload.size() - 1 - static_cast<uint8_t>(payload[0]));
      }
      conn_unacked_ += length;
      if (conn_unacked_ >= kCreditEvery) {
        Append(kWindowUpdate, 0, 0, Uint32Bytes(static_cast<uint32_t>(conn_unacked_)));
        conn_unacked_ = 0;
      }
      if (!current) return {};
      stream_received_ += payload.size();
      if (stream_received_ >= kGrpcPrefixBytes) call_.answered = true;
      if ((flags & kEndStream) != 0) {
        EndCall(false);
        return {};
      }
      stream_unacked_ += length;
      if (stream_unacked_ >= kCreditEvery) {
        Append(kWindowUpdate, 0, stream, Uint32Bytes(static_cast<uint32_t>(stream_unacked_)));
        stream_unacked_ = 0;
      }
      return {};
    }
    case kHeaders:
      if (current && (flags & kEndStream) != 0) EndCall(false);
      return {};
    case kRstStream:
      if (payload.size() != 4) return base::Error::New("an RST_STREAM frame not of 4 bytes");
      if (current) EndCall(true);
      return {};
    case kSettings: {
      if (stream != 0) return base::Error::New("a SETTINGS frame on a stream");
      if ((flags & kAck) != 0) return {};
      if (payload.size() % 6 != 0) {
        return base::Error::New("a SETTINGS frame not a multiple of 6 bytes");
      }
      for (size_t i = 0; i < payload.size(); i += 6) {
        const auto id = static_cast<uint16_t>(static_cast<uint8_t>(payload[i]) << 8 |
                                              static_cast<uint8_t>(payload[i + 1]));
        const uint32_t value = Uint32At(payload, i + 2);
        if (id == kSettingsInitialWindowSize) {
          if (value > kMaxWindow) return base::Error::New("an initial window over 2^31-1");
          // Open streams move by the difference (RFC 9113 section 6.9.2).
          stream_window_ += static_cast<int64_t>(value) - peer_initial_window_;
          peer_initial_window_ = value;
        }
      }
      Append(kSettings, kAck, 0, {});
      return {};
    }
    case kPing:
      if (payload.size() != 8) return base::Error::New("a PING frame not of 8 bytes");
      if ((flags & kAck) == 0) Append(kPing, kAck, 0, payload);
      return {};
    case kGoaway:
      goaway_ = true;
      return {};
    case kWindowUpdate: {
      if (payload.size() != 4) return base::Error::New("a WINDOW_UPDATE frame not of 4 bytes");
      const int64_t increment = Uint32At(payload, 0) & 0x7fffffffu;
      if (stream == 0) {
        conn_window_ += increment;
      } else if (current) {
        stream_window_ += increment;
      }
      return {};
    }
    case kPushPromise:
      return base::Error::New("a PUSH_PROMISE frame; a gRPC server never pushes");
    default:
      // PRIORITY, CONTINUATION of blocks never decoded, and types this
      // client does not know: nothing to do (RFC 9113 section 4.1).
      return {};
  }
}

}  // namespace tarsk::bench::h2
