// The session protocol on the wire: the control connection's frames, the messages they carry, and a
// flow's header, read and written without sockets so that the tests and the fuzzer hold them to exact
// bytes. docs/protocol.md is the contract; every number here is one of its bounds.
#pragma once

#include <cstddef>
#include <cstdint>
#include <string>
#include <vector>

#include "platform.h"
#include "policy.h"

// The two command bytes of the session protocol, beside P, D and U (wire.h). A server without sessions
// closes a connection that starts with 'S', which is how a client tells one.
constexpr char kCmdSession = 'S';     // a control connection: frames both ways
constexpr char kCmdFlow = 'F';        // a flow of an admitted session: its 20-byte header first
constexpr int kFlowHeaderBytes = 20;  // 'F', the token, the transfer, 'D' or 'U', the flow
constexpr int kTokenBytes = 16;
// A frame: a 4-byte big-endian length L, 1 <= L <= kMaxFrameBytes, and L bytes of UTF-8 JSON text.
constexpr size_t kFrameLengthBytes = 4;
constexpr size_t kMaxFrameBytes = 65536;
// Frames a client may send in one session, its request included. Version 1 needs at most 10 (the
// request, a transfer_end per transfer, bye); the bound holds whatever a later version adds.
constexpr int kMaxClientFrames = 64;

// --- frames ----------------------------------------------------------------------------------------------

// A frame arriving in pieces. It holds at most one frame's bytes: its length, then its text.
struct FrameReader {
  std::string bytes;  // of the frame in progress
};

enum class FrameStatus { more, frame, bad_length };

// Bytes the frame in progress still needs: what completes its length, then what completes its text; 0
// once its length is known to be out of bounds.
size_t frame_wanted(const FrameReader &r);
// Takes bytes from data, never past the end of the frame in progress (*used says how many). frame: a
// whole frame is in, its text in *text and the reader empty for the next one; bad_length: the length is 0
// or above kMaxFrameBytes (nothing more is taken); more: it needs more bytes.
FrameStatus frame_take(FrameReader &r, const char *data, size_t len, size_t *used, std::string *text);
// A frame of text: its 4-byte length, then the text.
std::string frame_of(const std::string &text);

// --- messages from the client ----------------------------------------------------------------------------

// The request: its members read into a SessionRequest and held to the limits (check_request). A text
// that is no request (not a JSON object, "type" not "request", a member missing, of the wrong kind or
// given twice) is refused with reason request; a "protocol" other than 1 is refused with reason protocol
// before anything else of it is read.
RequestCheck read_request(const std::string &text, const SessionLimits &limits, SessionRequest *out);

enum class MessageKind { transfer_end, bye, request, unknown, malformed };

struct ClientMessage {
  MessageKind kind = MessageKind::malformed;
  int transfer = -1;  // transfer_end's
  std::string why;    // malformed and unknown: what was wrong, for the log
};

// A frame after the request: transfer_end (with a whole "transfer" of 0 to 7), bye, a second request, a
// type this server does not know, or no message at all (not a JSON object with a "type" text).
ClientMessage read_message(const std::string &text);

// --- messages from the server ----------------------------------------------------------------------------

const char *refusal_text(Refusal r);
const char *busy_text(Busy b);
const char *session_end_text(SessionEnd e);
const char *flow_end_text(FlowEnd e);
const char *flow_refusal_text(FlowRefusal r);
const char *direction_text(Direction d);

std::string admitted_message(const std::string &server_name, const std::string &token_hex, double expires_in);
std::string busy_message(Busy busy, double retry_after);
std::string refused_message(const RequestCheck &check);
// What the server says before it closes a session it ends itself (expired, idle, too_slow,
// protocol_error, stopped).
std::string ended_message(SessionEnd end, const std::string &message);

// One flow of a transfer as its result tells it.
struct FlowReport {
  bool download = true;
  int flow = 0;
  uint64_t bytes = 0;  // a download's bytes the client acknowledged, an upload's payload received
  double seconds = 0;  // from its header to its end
  FlowEnd end = FlowEnd::client_closed;
  bool has_tcp = false;
  TcpFigures tcp;
};

std::string transfer_result_message(int transfer, const std::vector<FlowReport> &flows);

// --- flows -----------------------------------------------------------------------------------------------

FlowHeader read_flow_header(const unsigned char header[kFlowHeaderBytes]);
std::string flow_header_bytes(const std::string &token, int transfer, char direction, int flow);
// A token as the admitted message writes it: 32 lowercase hexadecimal digits.
std::string token_hex(const std::string &token);
