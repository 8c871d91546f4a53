// The session protocol's bytes held to exact texts, without sockets: frames in any pieces and out of
// bounds, requests read or refused with their reason, the client's later messages, the server's messages
// byte for byte, and a flow's header. docs/protocol.md shows the same texts.
#include <gtest/gtest.h>

#include <string>
#include <vector>

#include "session_wire.h"

namespace {

// Writes n as four bytes, most significant first, the order the frame prefix uses: shift 24, 16, 8
// and 0 gives n = 14 as bytes 0, 0, 0 and 14.
std::string length_bytes(uint32_t n) {
  std::string b;
  for (int shift = 24; shift >= 0; shift -= 8) b += static_cast<char>(n >> shift & 0xff);
  return b;
}

// Feeds one stream of three frames to a FrameReader in pieces of several sizes, then checks bad
// lengths and how many bytes a reader asks for.
TEST(ServerSessionWire, FramesAreTakenWhateverTheirPieces) {
  const std::string one = frame_of("{\"type\":\"bye\"}");
  // The prefix counts body bytes only: the bye message is 14 characters, so the frame is
  // length_bytes(14) followed by those 14 characters.
  ASSERT_EQ(one, length_bytes(14) + "{\"type\":\"bye\"}");
  // The last frame is exactly kMaxFrameBytes long, so a frame at the bound must still be accepted,
  // while bound + 1 is refused further down.
  const std::string stream = one + frame_of("x") + frame_of(std::string(kMaxFrameBytes, 'y'));
  // Pieces of 1, 2, 3, 5, 4096 and the whole at once; every frame comes out whole and in order.
  for (const size_t piece : {size_t(1), size_t(2), size_t(3), size_t(5), size_t(4096), stream.size()}) {
    SCOPED_TRACE("pieces of " + std::to_string(piece));
    FrameReader r;
    std::vector<std::string> got;
    for (size_t at = 0; at < stream.size(); at += piece) {
      const std::string part = stream.substr(at, piece);
      // One call may stop at a frame's end and leave bytes of the next frame in the same piece, so
      // frame_take is called again on what is left until the piece is used up.
      for (size_t used_all = 0; used_all < part.size();) {
        size_t used = 0;
        std::string text;
        // frame_take reports through used how many bytes it consumed, and fills text only when it
        // returns FrameStatus::frame.
        const FrameStatus st = frame_take(r, part.data() + used_all, part.size() - used_all, &used, &text);
        ASSERT_NE(st, FrameStatus::bad_length);
        used_all += used;
        if (st == FrameStatus::frame) got.push_back(text);
        // Whatever the piece size, the reader never holds more than one length prefix plus the
        // largest frame.
        ASSERT_LE(r.bytes.size(), kFrameLengthBytes + kMaxFrameBytes);
      }
    }
    ASSERT_EQ(got.size(), 3u);
    EXPECT_EQ(got[0], "{\"type\":\"bye\"}");
    EXPECT_EQ(got[1], "x");
    EXPECT_EQ(got[2], std::string(kMaxFrameBytes, 'y'));
  }
  struct Bad {
    const char *name;
    uint32_t length;
  };
  // The lengths are zero, one past the bound, the largest 32-bit value, and four printable bytes
  // read as a length; each is refused from the prefix alone.
  for (const Bad &b : {Bad{"empty", 0}, Bad{"one past the bound", kMaxFrameBytes + 1},
                       Bad{"huge", 0xffffffffu}, Bad{"text where a length goes", 0x47455420u}}) {
    SCOPED_TRACE(b.name);
    FrameReader r;
    const std::string bytes = length_bytes(b.length) + "abc";
    size_t used = 0;
    std::string text;
    EXPECT_EQ(frame_take(r, bytes.data(), bytes.size(), &used, &text), FrameStatus::bad_length);
    // A used count of 4 means only the prefix was consumed and "abc" was left in place.
    EXPECT_EQ(used, 4u) << "nothing past a bad length is taken";
    // After a bad length the reader asks for no further bytes.
    EXPECT_EQ(frame_wanted(r), 0u);
  }
  FrameReader r;
  // A fresh reader wants exactly the four prefix bytes.
  EXPECT_EQ(frame_wanted(r), 4u);
  size_t used = 0;
  std::string text;
  const std::string head = length_bytes(10) + "ab";
  // A prefix of 10 followed by only 2 body bytes leaves the frame unfinished.
  EXPECT_EQ(frame_take(r, head.data(), head.size(), &used, &text), FrameStatus::more);
  // Those 2 body bytes are already held, so 10 - 2 = 8 bytes are wanted, and nothing from a
  // following frame.
  EXPECT_EQ(frame_wanted(r), 8u) << "a reader asks for no more than the frame's end";
}

TEST(ServerSessionWire, ARequestIsReadOrRefusedWithItsReason) {
  struct Case {
    const char *name;
    std::string text;
    Refusal refusal;
  };
  const std::string ok_transfers = R"("transfers":[{"direction":"download","flows":4,"seconds":10}])";
  // The cases show the order of checks. A protocol other than 1 is refused as protocol even when
  // transfers is a text. A list of nine non-objects is refused as transfers before its elements
  // are looked at. A value of the wrong type or shape, a duplicate member, or broken JSON is
  // refused as request. Flows and seconds that are well formed but too large get their own
  // reasons.
  const Case cases[] = {
      {"the smallest request", R"({"type":"request","protocol":1,)" + ok_transfers + "}", Refusal::none},
      {"whole numbers in any notation",
       R"({"type":"request","protocol":1.0,"transfers":[{"direction":"upload","flows":4e0,"seconds":2}],"window_bytes":4096.0})",
       Refusal::none},
      {"unknown members are ignored",
       R"({"type":"request","protocol":1,"future":{"a":[1,2]},)" + ok_transfers + "}", Refusal::none},
      {"another protocol, whatever else it holds", R"({"type":"request","protocol":2,"transfers":"later"})",
       Refusal::protocol},
      {"protocol as a text", R"({"type":"request","protocol":"1",)" + ok_transfers + "}", Refusal::request},
      {"no protocol", R"({"type":"request",)" + ok_transfers + "}", Refusal::request},
      {"protocol named twice", R"({"type":"request","protocol":1,"protocol":1,)" + ok_transfers + "}",
       Refusal::request},
      {"not JSON", "request please", Refusal::request},
      {"a list", "[1,2,3]", Refusal::request},
      {"no type", R"({"protocol":1,)" + ok_transfers + "}", Refusal::request},
      {"another type first", R"({"type":"bye"})", Refusal::request},
      {"transfers not a list", R"({"type":"request","protocol":1,"transfers":{}})", Refusal::request},
      {"no transfer", R"({"type":"request","protocol":1,"transfers":[]})", Refusal::transfers},
      {"nine transfers", R"({"type":"request","protocol":1,"transfers":[1,2,3,4,5,6,7,8,9]})",
       Refusal::transfers},
      {"a transfer not an object", R"({"type":"request","protocol":1,"transfers":[4]})", Refusal::request},
      {"a direction unknown",
       R"({"type":"request","protocol":1,"transfers":[{"direction":"sideways","flows":1,"seconds":1}]})",
       Refusal::request},
      {"flows with a fraction",
       R"({"type":"request","protocol":1,"transfers":[{"direction":"upload","flows":2.5,"seconds":1}]})",
       Refusal::request},
      {"seconds as a text",
       R"({"type":"request","protocol":1,"transfers":[{"direction":"upload","flows":2,"seconds":"1"}]})",
       Refusal::request},
      {"too many flows",
       R"({"type":"request","protocol":1,"transfers":[{"direction":"upload","flows":1e12,"seconds":1}]})",
       Refusal::flows},
      {"a huge number of seconds",
       R"({"type":"request","protocol":1,"transfers":[{"direction":"upload","flows":1,"seconds":1e300}]})",
       Refusal::seconds},
      {"client not a text", R"({"type":"request","protocol":1,"client":7,)" + ok_transfers + "}",
       Refusal::request},
      {"client too long",
       R"({"type":"request","protocol":1,"client":")" + std::string(129, 'c') + "\"," + ok_transfers + "}",
       Refusal::request},
      {"window not a number", R"({"type":"request","protocol":1,"window_bytes":true,)" + ok_transfers + "}",
       Refusal::request},
      {"invalid UTF-8", "{\"type\":\"request\",\"protocol\":1,\"client\":\"\xff\xfe\"," + ok_transfers + "}",
       Refusal::request},
      {"a trailing comma", R"({"type":"request","protocol":1,)" + ok_transfers + ",}", Refusal::request},
      {"two objects", R"({"type":"request","protocol":1,)" + ok_transfers + "}{}", Refusal::request},
      {"deep nesting", std::string(30000, '[') + std::string(30000, ']'), Refusal::request},
  };
  for (const Case &c : cases) {
    SCOPED_TRACE(c.name);
    SessionRequest r;
    // SessionLimits{} is the default set of limits, so the bounds these cases reach are those
    // defaults.
    const RequestCheck check = read_request(c.text, SessionLimits{}, &r);
    // The check's message is printed only when the refusal differs, to show why the text was
    // judged as it was.
    EXPECT_EQ(check.refusal, c.refusal) << check.message;
  }
  SessionRequest r;
  // A full request is read back field by field. Directions map to the Direction enum, and a
  // fractional seconds value such as 2.5 is kept as given.
  ASSERT_EQ(
      read_request(
          R"({"type":"request","protocol":1,"client":"x 1.0","window_bytes":65536,"transfers":[{"direction":"bidirectional","flows":16,"seconds":2.5},{"direction":"upload","flows":1,"seconds":0.5}]})",
          SessionLimits{}, &r)
          .refusal,
      Refusal::none);
  EXPECT_EQ(r.client, "x 1.0");
  EXPECT_EQ(r.window_bytes, 65536);
  ASSERT_EQ(r.transfers.size(), 2u);
  EXPECT_EQ(r.transfers[0].direction, Direction::bidirectional);
  EXPECT_EQ(r.transfers[0].flows, 16);
  EXPECT_EQ(r.transfers[0].seconds, 2.5);
  EXPECT_EQ(r.transfers[1].direction, Direction::upload);
}

TEST(ServerSessionWire, TheClientsLaterMessages) {
  struct Case {
    const char *text;
    MessageKind kind;
    int transfer;
  };
  // Transfer indexes 0 to 7 are read. 8, -1, a text and a missing index all make the message
  // malformed. Member order and extra members do not matter. An unknown type text is unknown, but
  // a type that is not a text, or that appears twice, is malformed. transfer stays -1 whenever no
  // index was read.
  const Case cases[] = {
      {R"({"type":"transfer_end","transfer":0})", MessageKind::transfer_end, 0},
      {R"({"transfer":7,"type":"transfer_end","note":"x"})", MessageKind::transfer_end, 7},
      {R"({"type":"transfer_end","transfer":8})", MessageKind::malformed, -1},
      {R"({"type":"transfer_end","transfer":-1})", MessageKind::malformed, -1},
      {R"({"type":"transfer_end","transfer":"0"})", MessageKind::malformed, -1},
      {R"({"type":"transfer_end"})", MessageKind::malformed, -1},
      {R"({"type":"bye"})", MessageKind::bye, -1},
      {R"({"type":"request","protocol":1})", MessageKind::request, -1},
      {R"({"type":"status"})", MessageKind::unknown, -1},
      {R"({"type":7})", MessageKind::malformed, -1},
      {R"({"type":"bye","type":"bye"})", MessageKind::malformed, -1},
      {R"("bye")", MessageKind::malformed, -1},
      {"", MessageKind::malformed, -1},
  };
  for (const Case &c : cases) {
    SCOPED_TRACE(c.text);
    const ClientMessage m = read_message(c.text);
    EXPECT_EQ(m.kind, c.kind);
    EXPECT_EQ(m.transfer, c.transfer);
  }
}

TEST(ServerSessionWire, TheServersMessagesAreExactTexts) {
  // Whole numbers still carry one decimal: 55.0 is written as 55.0, not 55.
  EXPECT_EQ(admitted_message("kestrum-server 0.2.0", std::string(32, 'a'), 55.0),
            R"({"type":"admitted","protocol":1,"server":"kestrum-server 0.2.0","token":")" +
                std::string(32, 'a') + R"(","expires_in":55.0})");
  EXPECT_EQ(
      busy_message(Busy::full, 12.5),
      R"({"type":"busy","reason":"full","retry_after":12.5,"message":"every measurement place is taken"})");
  // retry_after keeps one decimal, so 1.04 is written as 1.0.
  EXPECT_EQ(
      busy_message(Busy::per_source, 1.04),
      R"({"type":"busy","reason":"per_source","retry_after":1.0,"message":"your network already runs as many measurements as it may"})");
  // A flows refusal carries its limit as a "limit" member after the message.
  RequestCheck flows;
  flows.refusal = Refusal::flows;
  flows.limit = 16;
  flows.message = "at most 16 flows a direction";
  EXPECT_EQ(refused_message(flows),
            R"({"type":"refused","reason":"flows","message":"at most 16 flows a direction","limit":16})");
  // A protocol refusal carries no limit but lists the protocols the server speaks, here [1].
  RequestCheck protocol;
  protocol.refusal = Refusal::protocol;
  protocol.message = "this server speaks version 1 of the session protocol";
  EXPECT_EQ(
      refused_message(protocol),
      R"({"type":"refused","reason":"protocol","message":"this server speaks version 1 of the session protocol","protocols":[1]})");
  EXPECT_EQ(ended_message(SessionEnd::idle, "no flow of transfer 1 came in time"),
            R"({"type":"ended","reason":"idle","message":"no flow of transfer 1 came in time"})");

  // The report is left as a download that the client closed, as its defaults give. Its figures
  // show the unit changes. rtt_us 50 becomes rtt_ms 0.05. delivery_rate 2543200000 bytes a second
  // times 8 / 1e6 gives delivery_mbps 20345.6. busy_us 10010999 becomes busy_ms 10010, cut rather
  // than rounded. seconds 10.0123 is written with three decimals as 10.012.
  FlowReport down;
  down.flow = 0;
  down.bytes = 123456789;
  down.seconds = 10.0123;
  down.has_tcp = true;
  down.tcp.known = true;
  down.tcp.rtt_us = 50;
  down.tcp.min_rtt_us = 10;
  down.tcp.retransmitted_segments = 2;
  down.tcp.retransmitted_bytes = 2896;
  down.tcp.has_delivery_rate = true;
  down.tcp.delivery_rate = 2543200000;
  down.tcp.has_limits = true;
  down.tcp.busy_us = 10010999;
  down.tcp.receive_window_limited_us = 4300000;
  down.tcp.send_buffer_limited_us = 0;
  down.tcp.bytes_acked = 123456789;
  down.tcp.bytes_received = 20;
  // With has_delivery_rate and has_limits left off and min_rtt_us left at its default, min_rtt_ms,
  // delivery_mbps and the three limit fields are all left out, while the counts still appear as 0.
  FlowReport up;  // a platform that tells no limits, no delivery rate and no least round trip
  up.download = false;
  up.flow = 1;
  up.bytes = 1000;
  up.seconds = 0.5;
  up.end = FlowEnd::reset;
  up.has_tcp = true;
  up.tcp.known = true;
  up.tcp.rtt_us = 1500;
  up.tcp.bytes_received = 1020;
  // With has_tcp off, the flow has no tcp member at all, and its zero seconds are written as 0.0.
  FlowReport bare;  // no figures at all
  bare.download = false;
  bare.flow = 0;
  bare.end = FlowEnd::transfer_ended;
  // Flows are written in the order given (down, bare, up), not sorted by direction or flow number.
  EXPECT_EQ(
      transfer_result_message(2, {down, bare, up}),
      R"({"type":"transfer_result","transfer":2,"flows":[)"
      R"({"direction":"download","flow":0,"bytes":123456789,"seconds":10.012,"end":"client_closed","tcp":)"
      R"({"rtt_ms":0.05,"min_rtt_ms":0.01,"retransmits":2,"retransmitted_bytes":2896,"delivery_mbps":20345.6,)"
      R"("busy_ms":10010,"receive_window_limited_ms":4300,"send_buffer_limited_ms":0,"bytes_acked":123456789,)"
      R"("bytes_received":20}},)"
      R"({"direction":"upload","flow":0,"bytes":0,"seconds":0.0,"end":"transfer_ended"},)"
      R"({"direction":"upload","flow":1,"bytes":1000,"seconds":0.5,"end":"reset","tcp":)"
      R"({"rtt_ms":1.5,"retransmits":0,"retransmitted_bytes":0,"bytes_acked":0,"bytes_received":1020}}]})");
}

// The header is laid out as 'F', then the kTokenBytes token bytes, then transfer, direction and
// flow as one byte each: 1 + 16 + 3 = 20.
TEST(ServerSessionWire, AFlowHeaderIsTwentyBytes) {
  std::string token;
  // Token bytes 0xf0 to 0xff all lie above 127, so any sign mix-up in copying or printing them
  // would show.
  for (int i = 0; i < kTokenBytes; ++i) token += static_cast<char>(0xf0 + i);
  const std::string h = flow_header_bytes(token, 3, 'U', 15);
  ASSERT_EQ(h.size(), static_cast<size_t>(kFlowHeaderBytes));
  EXPECT_EQ(h[0], 'F');
  EXPECT_EQ(h.substr(1, 16), token);
  EXPECT_EQ(h[17], 3);
  EXPECT_EQ(h[18], 'U');
  EXPECT_EQ(h[19], 15);
  const FlowHeader back = read_flow_header(reinterpret_cast<const unsigned char *>(h.data()));
  EXPECT_EQ(back.token, token);
  EXPECT_EQ(back.transfer, 3);
  EXPECT_EQ(back.direction, 'U');
  EXPECT_EQ(back.flow, 15);
  // token_hex writes two lower-case hex digits per byte, in token order.
  EXPECT_EQ(token_hex(token), "f0f1f2f3f4f5f6f7f8f9fafbfcfdfeff");
  // Bytes above 127 in the index fields are indexes above 127, never negative ones.
  const std::string high = flow_header_bytes(token, 200, 'D', 255);
  // read_flow_header takes unsigned bytes, so 200 and 255 come back as 200 and 255.
  const FlowHeader h2 = read_flow_header(reinterpret_cast<const unsigned char *>(high.data()));
  EXPECT_EQ(h2.transfer, 200);
  EXPECT_EQ(h2.flow, 255);
}

}  // namespace
