#include "bench/h2_session.h"

#include <gtest/gtest.h>

#include <memory>
#include <string>
#include <vector>

#include "bench/h2_frames.h"

namespace tarsk::bench::h2 {
namespace {

struct Frame {
  FrameHeader header;
  std::string payload;
};

// What a server reads: the preface once, then frames, taken from the
// session's output as a socket would take them.
class Peer {
 public:
  explicit Peer(Session* s) : s_(s) {}

  std::vector<Frame> Read() {
    buffer_.append(s_->Output());
    s_->Consumed(s_->Output().size());
    if (!preface_seen_) {
      EXPECT_EQ(buffer_.substr(0, kPreface.size()), kPreface);
      buffer_.erase(0, kPreface.size());
      preface_seen_ = true;
    }
    std::vector<Frame> frames;
    while (auto h = ParseFrameHeader(buffer_)) {
      if (buffer_.size() < kFrameHeaderBytes + h->length) break;
      frames.push_back({*h, buffer_.substr(kFrameHeaderBytes, h->length)});
      buffer_.erase(0, kFrameHeaderBytes + h->length);
    }
    return frames;
  }

  // Sends `bytes` to the session one byte at a time: frames split anywhere
  // must read the same.
  void Send(const std::string& bytes) {
    for (char b : bytes) ASSERT_TRUE(s_->Feed(std::string_view(&b, 1)).ok());
  }

 private:
  Session* s_;
  std::string buffer_;
  bool preface_seen_ = false;
};

std::string FrameBytes(uint8_t type, uint8_t flags, uint32_t stream, std::string_view payload) {
  std::string out;
  AppendFrame(&out, type, flags, stream, payload);
  return out;
}

std::string U32(uint32_t v) {
  return {static_cast<char>(v >> 24), static_cast<char>(v >> 16), static_cast<char>(v >> 8),
          static_cast<char>(v)};
}

std::string Setting(uint16_t id, uint32_t value) {
  return std::string{static_cast<char>(id >> 8), static_cast<char>(id)} + U32(value);
}

std::shared_ptr<const std::string> Message(size_t n) {
  std::string m(n, '\0');
  for (size_t i = 0; i < n; ++i) m[i] = static_cast<char>(i * 7);
  return std::make_shared<const std::string>(std::move(m));
}

TEST(SessionTest, OpensWithThePrefaceAnEmptySettingsAndOneHeadersFrame) {
  Session s;
  Peer peer(&s);
  s.StartCall("block", Message(10));
  const std::vector<Frame> frames = peer.Read();
  ASSERT_EQ(frames.size(), 3u);
  EXPECT_EQ(frames[0].header.type, kSettings);
  EXPECT_EQ(frames[0].header.flags, 0);
  EXPECT_EQ(frames[0].payload, "");
  EXPECT_EQ(frames[1].header.type, kHeaders);
  EXPECT_EQ(frames[1].header.flags, kEndHeaders);
  EXPECT_EQ(frames[1].header.stream, 1u);
  EXPECT_EQ(frames[1].payload, "block");
  EXPECT_EQ(frames[2].header.type, kData);
  EXPECT_EQ(frames[2].header.flags, kEndStream);
  EXPECT_EQ(frames[2].payload, *Message(10));
}

TEST(SessionTest, AcknowledgesSettingsAndReturnsPings) {
  Session s;
  Peer peer(&s);
  (void)peer.Read();
  peer.Send(FrameBytes(kSettings, 0, 0, Setting(kSettingsMaxFrameSize, 1 << 20)) +
            FrameBytes(kSettings, kAck, 0, "") + FrameBytes(kPing, 0, 0, "12345678") +
            FrameBytes(kPing, kAck, 0, "abcdefgh"));
  const std::vector<Frame> frames = peer.Read();
  ASSERT_EQ(frames.size(), 2u);  // nothing for the server's acknowledgements
  EXPECT_EQ(frames[0].header.type, kSettings);
  EXPECT_EQ(frames[0].header.flags, kAck);
  EXPECT_EQ(frames[0].payload, "");
  EXPECT_EQ(frames[1].header.type, kPing);
  EXPECT_EQ(frames[1].header.flags, kAck);
  EXPECT_EQ(frames[1].payload, "12345678");
  EXPECT_EQ(s.control_bytes(), kPreface.size() + 9 + 9 + 17);
}

// The request's DATA frames: never larger than 16384, never beyond either
// window, the whole message in order once the windows open.
TEST(SessionTest, SendsWithinTheServersWindows) {
  Session s;
  Peer peer(&s);
  const auto message = Message(300000);
  s.StartCall("b", message);
  std::string data;
  bool ended = false;
  auto take = [&] {
    int64_t sent = 0;
    for (const Frame& f : peer.Read()) {
      if (f.header.type != kData) continue;
      EXPECT_LE(f.payload.size(), kMaxFramePayload);
      EXPECT_FALSE(ended) << "DATA after END_STREAM";
      ended = (f.header.flags & kEndStream) != 0;
      data += f.payload;
      sent += static_cast<int64_t>(f.payload.size());
    }
    return sent;
  };
  EXPECT_EQ(take(), 65535);  // both windows start there
  // The stream's window opens by the setting's difference, the connection's
  // stays shut: nothing more.
  peer.Send(FrameBytes(kSettings, 0, 0, Setting(kSettingsInitialWindowSize, 165535)));
  EXPECT_EQ(take(), 0);
  peer.Send(FrameBytes(kWindowUpdate, 0, 0, U32(50000)));
  EXPECT_EQ(take(), 50000);
  // The stream's window (165535) is now the smaller one.
  peer.Send(FrameBytes(kWindowUpdate, 0, 0, U32(1000000)));
  EXPECT_EQ(take(), 50000);
  peer.Send(FrameBytes(kWindowUpdate, 0, 1, U32(1000000)));
  EXPECT_EQ(take(), 300000 - 165535);
  EXPECT_TRUE(ended);
  EXPECT_TRUE(s.call().sent);
  EXPECT_EQ(data, *message);
  // Updates for other streams open nothing.
  Session other;
  Peer other_peer(&other);
  other.StartCall("b", Message(100000));
  (void)other_peer.Read();
  other_peer.Send(FrameBytes(kWindowUpdate, 0, 0, U32(100000)) +
                  FrameBytes(kWindowUpdate, 0, 3, U32(100000)));
  EXPECT_TRUE(other_peer.Read().empty());
}

TEST(SessionTest, TellsAnsweredCallsFromErrors) {
  const std::string message_frame = FrameBytes(kData, 0, 1, std::string("\0\0\0\0\2ok", 7));
  const std::string trailers = FrameBytes(kHeaders, kEndHeaders | kEndStream, 1, "t");
  struct Case {
    const char* what;
    std::string from_server;
    bool answered, ended, reset;
  } cases[] = {
      {"message and trailers", FrameBytes(kHeaders, kEndHeaders, 1, "h") + message_frame + trailers,
       true, true, false},
      {"message split over frames", FrameBytes(kData, 0, 1, std::string("\0\0\0", 3)) +
                                        FrameBytes(kData, 0, 1, std::string("\0\0", 2)) + trailers,
       true, true, false},
      {"message not yet whole", FrameBytes(kData, 0, 1, std::string("\0\0\0", 3)), false, false,
       false},
      {"trailers only (an error status)", trailers, false, true, false},
      {"reset", FrameBytes(kRstStream, 0, 1, U32(kCancel)), false, true, true},
      {"another stream's message", FrameBytes(kData, kEndStream, 3, std::string(7, '\0')), false,
       false, false},
      {"padded message", FrameBytes(kData, kPadded | kEndStream, 1, std::string("\3\0\0\0\0\0pad", 9)),
       true, true, false},
      {"padding only", FrameBytes(kData, kPadded | kEndStream, 1, std::string("\5\0\0\0\0\0", 6)),
       false, true, false},
  };
  for (const Case& c : cases) {
    Session s;
    Peer peer(&s);
    s.StartCall("b", Message(10));
    (void)peer.Read();
    peer.Send(c.from_server);
    EXPECT_EQ(s.call().answered, c.answered) << c.what;
    EXPECT_EQ(s.call().ended, c.ended) << c.what;
    EXPECT_EQ(s.call().reset, c.reset) << c.what;
    EXPECT_EQ(s.InCall(), !c.ended) << c.what;
  }
}

TEST(SessionTest, GivesUpTheRestOfARequestTheServerAnsweredEarly) {
  Session s;
  Peer peer(&s);
  s.StartCall("b", Message(200000));
  (void)peer.Read();
  peer.Send(FrameBytes(kHeaders, kEndHeaders | kEndStream, 1, "t"));
  peer.Send(FrameBytes(kWindowUpdate, 0, 0, U32(1000000)) +
            FrameBytes(kWindowUpdate, 0, 1, U32(1000000)));
  const std::vector<Frame> frames = peer.Read();
  ASSERT_EQ(frames.size(), 1u);
  EXPECT_EQ(frames[0].header.type, kRstStream);
  EXPECT_EQ(frames[0].header.stream, 1u);
  EXPECT_EQ(frames[0].payload, U32(kCancel));
  // The next call goes on the next stream.
  s.StartCall("c", Message(1));
  const std::vector<Frame> next = peer.Read();
  ASSERT_FALSE(next.empty());
  EXPECT_EQ(next[0].header.type, kHeaders);
  EXPECT_EQ(next[0].header.stream, 3u);
}

// A window opened and the stream ended in one read: the request goes out in
// whole first, as it would had the frames come in two reads.
TEST(SessionTest, ActsOnEveryFrameAsItArrives) {
  Session s;
  Peer peer(&s);
  s.StartCall("b", Message(200000));
  (void)peer.Read();
  ASSERT_TRUE(s.Feed(FrameBytes(kWindowUpdate, 0, 0, U32(1000000)) +
                     FrameBytes(kWindowUpdate, 0, 1, U32(1000000)) +
                     FrameBytes(kHeaders, kEndHeaders | kEndStream, 1, "t"))
                  .ok());
  EXPECT_TRUE(s.call().sent);
  EXPECT_TRUE(s.call().ended);
  size_t data = 0;
  for (const Frame& f : peer.Read()) {
    EXPECT_NE(f.header.type, kRstStream);
    if (f.header.type == kData) data += f.payload.size();
  }
  EXPECT_EQ(data, 200000u - 65535u);
}

TEST(SessionTest, CreditsReceivedDataBack) {
  Session s;
  Peer peer(&s);
  s.StartCall("b", Message(10));
  (void)peer.Read();
  const std::string chunk(16384, 'x');
  for (int i = 0; i < 4; ++i) peer.Send(FrameBytes(kData, 0, 1, chunk));
  int64_t conn = 0, stream = 0;
  for (const Frame& f : peer.Read()) {
    ASSERT_EQ(f.header.type, kWindowUpdate);
    const auto* p = reinterpret_cast<const unsigned char*>(f.payload.data());
    const int64_t increment = p[0] << 24 | p[1] << 16 | p[2] << 8 | p[3];
    (f.header.stream == 0 ? conn : stream) += increment;
  }
  // Every 32 KiB, on the connection and on the open stream.
  EXPECT_EQ(conn, 65536);
  EXPECT_EQ(stream, 65536);
}

TEST(SessionTest, RefusesFramesThatBreakTheProtocol) {
  const struct {
    const char* what;
    std::string bytes;
  } cases[] = {
      {"frame over 16384", FrameBytes(kData, 0, 1, std::string(16385, 'x'))},
      {"short PING", FrameBytes(kPing, 0, 0, "1234567")},
      {"SETTINGS of 5 bytes", FrameBytes(kSettings, 0, 0, "12345")},
      {"SETTINGS on a stream", FrameBytes(kSettings, 0, 1, "")},
      {"window over 2^31-1", FrameBytes(kSettings, 0, 0,
                                         Setting(kSettingsInitialWindowSize, 0x80000000u))},
      {"short WINDOW_UPDATE", FrameBytes(kWindowUpdate, 0, 0, "123")},
      {"padding beyond the frame", FrameBytes(kData, kPadded, 1, std::string("\7abc", 4))},
      {"a push", FrameBytes(kPushPromise, kEndHeaders, 1, U32(2) + "h")},
  };
  for (const auto& c : cases) {
    Session s;
    s.StartCall("b", Message(10));
    EXPECT_FALSE(s.Feed(c.bytes).ok()) << c.what;
  }
}

}  // namespace
}  // namespace tarsk::bench::h2
