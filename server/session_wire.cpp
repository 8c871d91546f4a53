#include "session_wire.h"

#include <yyjson.h>

#include <cmath>
#include <cstdlib>
#include <cstring>
#include <memory>

// --- frames ----------------------------------------------------------------------------------------------

namespace {

uint32_t length_of(const std::string &bytes) {
  const auto *b = reinterpret_cast<const unsigned char *>(bytes.data());
  return static_cast<uint32_t>(b[0]) << 24 | static_cast<uint32_t>(b[1]) << 16 |
         static_cast<uint32_t>(b[2]) << 8 | static_cast<uint32_t>(b[3]);
}

bool length_in_bounds(uint32_t length) { return length >= 1 && length <= kMaxFrameBytes; }

}  // namespace

size_t frame_wanted(const FrameReader &r) {
  if (r.bytes.size() < kFrameLengthBytes) return kFrameLengthBytes - r.bytes.size();
  const uint32_t length = length_of(r.bytes);
  if (!length_in_bounds(length)) return 0;
  return kFrameLengthBytes + length - r.bytes.size();
}

FrameStatus frame_take(FrameReader &r, const char *data, size_t len, size_t *used, std::string *text) {
  *used = 0;
  for (;;) {
    const size_t wanted = frame_wanted(r);
    if (wanted == 0) {
      if (r.bytes.size() >= kFrameLengthBytes && !length_in_bounds(length_of(r.bytes)))
        return FrameStatus::bad_length;
      *text = r.bytes.substr(kFrameLengthBytes);
      r.bytes.clear();
      return FrameStatus::frame;
    }
    if (*used == len) return FrameStatus::more;
    const size_t take = std::min(wanted, len - *used);
    r.bytes.append(data + *used, take);
    *used += take;
  }
}

std::string frame_of(const std::string &text) {
  const auto n = static_cast<uint32_t>(text.size());
  std::string out;
  out.reserve(kFrameLengthBytes + text.size());
  out += static_cast<char>(n >> 24 & 0xff);
  out += static_cast<char>(n >> 16 & 0xff);
  out += static_cast<char>(n >> 8 & 0xff);
  out += static_cast<char>(n & 0xff);
  return out + text;
}

// --- reading JSON ----------------------------------------------------------------------------------------

namespace {

struct DocFree {
  void operator()(yyjson_doc *d) const { yyjson_doc_free(d); }
};
using Doc = std::unique_ptr<yyjson_doc, DocFree>;

// Strict JSON (RFC 8259, UTF-8 checked): the reader is iterative, so no nesting can exhaust the stack,
// and what it allocates is bounded by the frame's length.
Doc parse(const std::string &text) {
  return Doc(
      yyjson_read_opts(const_cast<char *>(text.data()), text.size(), YYJSON_READ_NOFLAG, nullptr, nullptr));
}

// The member `name` of obj, or null; *twice is set when obj names it more than once (JSON leaves that
// open, and readers differ on which one counts: the protocol calls it malformed).
yyjson_val *member(yyjson_val *obj, const char *name, bool *twice) {
  yyjson_val *found = nullptr;
  yyjson_obj_iter it = yyjson_obj_iter_with(obj);
  while (yyjson_val *key = yyjson_obj_iter_next(&it)) {
    if (!yyjson_equals_str(key, name)) continue;
    if (found != nullptr) *twice = true;
    if (found == nullptr) found = yyjson_obj_iter_get_val(key);
  }
  return found;
}

// A whole number in any JSON notation (4, 4.0, 4e0), clamped to int64; false for anything else.
bool whole(yyjson_val *v, int64_t *out) {
  if (yyjson_is_sint(v)) {
    *out = yyjson_get_sint(v);
    return true;
  }
  if (yyjson_is_uint(v)) {
    const uint64_t u = yyjson_get_uint(v);
    *out = u > static_cast<uint64_t>(INT64_MAX) ? INT64_MAX : static_cast<int64_t>(u);
    return true;
  }
  if (!yyjson_is_real(v)) return false;
  const double d = yyjson_get_real(v);
  if (!std::isfinite(d) || std::floor(d) != d) return false;
  *out = d >= 9.2e18 ? INT64_MAX : d <= -9.2e18 ? INT64_MIN : static_cast<int64_t>(d);
  return true;
}

RequestCheck malformed(std::string why) {
  RequestCheck c;
  c.refusal = Refusal::request;
  c.message = std::move(why);
  return c;
}

bool read_direction(yyjson_val *v, Direction *out) {
  if (yyjson_equals_str(v, "download")) {
    *out = Direction::download;
  } else if (yyjson_equals_str(v, "upload")) {
    *out = Direction::upload;
  } else if (yyjson_equals_str(v, "bidirectional")) {
    *out = Direction::bidirectional;
  } else {
    return false;
  }
  return true;
}

}  // namespace

RequestCheck read_request(const std::string &text, const SessionLimits &limits, SessionRequest *out) {
  *out = SessionRequest{};
  const Doc doc = parse(text);
  yyjson_val *root = doc ? yyjson_doc_get_root(doc.get()) : nullptr;
  if (!yyjson_is_obj(root)) return malformed("the request is not a JSON object");
  bool twice = false;
  yyjson_val *type = member(root, "type", &twice);
  if (!yyjson_is_str(type) || twice) return malformed("the request has no \"type\" text");
  if (!yyjson_equals_str(type, "request")) return malformed("the first message must be a request");
  yyjson_val *protocol = member(root, "protocol", &twice);
  if (protocol == nullptr || !whole(protocol, &out->protocol) || twice)
    return malformed("\"protocol\" must be a whole number");
  // Another version's request may look different in every other way: its number alone decides.
  if (out->protocol != kSessionProtocol) return check_request(*out, limits);

  yyjson_val *transfers = member(root, "transfers", &twice);
  if (!yyjson_is_arr(transfers) || twice) return malformed("\"transfers\" must be a list");
  if (yyjson_arr_size(transfers) == 0 || yyjson_arr_size(transfers) > static_cast<size_t>(kMaxTransfers)) {
    out->transfers.resize(yyjson_arr_size(transfers) == 0 ? 0 : kMaxTransfers + 1);
    return check_request(*out, limits);
  }
  size_t i = 0, n = 0;
  yyjson_val *entry = nullptr;
  yyjson_arr_foreach(transfers, i, n, entry) {
    const std::string where = "transfer " + std::to_string(i) + ": ";
    if (!yyjson_is_obj(entry)) return malformed(where + "not a JSON object");
    PlannedTransfer t;
    yyjson_val *direction = member(entry, "direction", &twice);
    if (direction == nullptr || !read_direction(direction, &t.direction) || twice)
      return malformed(where + "\"direction\" must be \"download\", \"upload\" or \"bidirectional\"");
    yyjson_val *flows = member(entry, "flows", &twice);
    if (flows == nullptr || !whole(flows, &t.flows) || twice)
      return malformed(where + "\"flows\" must be a whole number");
    yyjson_val *seconds = member(entry, "seconds", &twice);
    if (!yyjson_is_num(seconds) || twice) return malformed(where + "\"seconds\" must be a number");
    t.seconds = yyjson_get_num(seconds);
    if (!std::isfinite(t.seconds)) return malformed(where + "\"seconds\" must be a number");
    out->transfers.push_back(t);
  }

  yyjson_val *client = member(root, "client", &twice);
  if (twice || (client != nullptr && !yyjson_is_str(client))) return malformed("\"client\" must be a text");
  if (client != nullptr) out->client.assign(yyjson_get_str(client), yyjson_get_len(client));
  yyjson_val *window = member(root, "window_bytes", &twice);
  if (twice || (window != nullptr && !whole(window, &out->window_bytes)))
    return malformed("\"window_bytes\" must be a whole number");
  return check_request(*out, limits);
}

ClientMessage read_message(const std::string &text) {
  ClientMessage m;
  const Doc doc = parse(text);
  yyjson_val *root = doc ? yyjson_doc_get_root(doc.get()) : nullptr;
  if (!yyjson_is_obj(root)) {
    m.why = "a frame that is not a JSON object";
    return m;
  }
  bool twice = false;
  yyjson_val *type = member(root, "type", &twice);
  if (!yyjson_is_str(type) || twice) {
    m.why = "a message without a \"type\" text";
    return m;
  }
  if (yyjson_equals_str(type, "transfer_end")) {
    int64_t t = -1;
    yyjson_val *transfer = member(root, "transfer", &twice);
    if (transfer == nullptr || !whole(transfer, &t) || twice || t < 0 || t >= kMaxTransfers) {
      m.why = "transfer_end without a transfer index of 0 to 7";
      return m;
    }
    m.kind = MessageKind::transfer_end;
    m.transfer = static_cast<int>(t);
  } else if (yyjson_equals_str(type, "bye")) {
    m.kind = MessageKind::bye;
  } else if (yyjson_equals_str(type, "request")) {
    m.kind = MessageKind::request;
    m.why = "a second request";
  } else {
    m.kind = MessageKind::unknown;
    m.why = "a message of an unknown type";
  }
  return m;
}

// --- writing JSON ----------------------------------------------------------------------------------------

const char *refusal_text(Refusal r) {
  switch (r) {
    case Refusal::none:
      return "none";
    case Refusal::protocol:
      return "protocol";
    case Refusal::flows:
      return "flows";
    case Refusal::seconds:
      return "seconds";
    case Refusal::transfers:
      return "transfers";
    case Refusal::request:
      return "request";
  }
  return "?";
}

const char *busy_text(Busy b) {
  switch (b) {
    case Busy::none:
      return "none";
    case Busy::full:
      return "full";
    case Busy::per_source:
      return "per_source";
    case Busy::penalty:
      return "penalty";
    case Busy::stopping:
      return "stopping";
  }
  return "?";
}

const char *session_end_text(SessionEnd e) {
  switch (e) {
    case SessionEnd::completed:
      return "completed";
    case SessionEnd::client_closed:
      return "client_closed";
    case SessionEnd::expired:
      return "expired";
    case SessionEnd::idle:
      return "idle";
    case SessionEnd::too_slow:
      return "too_slow";
    case SessionEnd::protocol_error:
      return "protocol_error";
    case SessionEnd::stopped:
      return "stopped";
  }
  return "?";
}

const char *flow_end_text(FlowEnd e) {
  switch (e) {
    case FlowEnd::client_closed:
      return "client_closed";
    case FlowEnd::reset:
      return "reset";
    case FlowEnd::max_length:
      return "max_length";
    case FlowEnd::too_slow:
      return "too_slow";
    case FlowEnd::session_ended:
      return "session_ended";
    case FlowEnd::transfer_ended:
      return "transfer_ended";
    case FlowEnd::stopped:
      return "stopped";
  }
  return "?";
}

const char *flow_refusal_text(FlowRefusal r) {
  switch (r) {
    case FlowRefusal::none:
      return "none";
    case FlowRefusal::token:
      return "token";
    case FlowRefusal::source:
      return "source";
    case FlowRefusal::transfer:
      return "transfer";
    case FlowRefusal::direction:
      return "direction";
    case FlowRefusal::flow:
      return "flow";
    case FlowRefusal::duplicate:
      return "duplicate";
    case FlowRefusal::no_thread:
      return "no_thread";
  }
  return "?";
}

const char *direction_text(Direction d) {
  switch (d) {
    case Direction::download:
      return "download";
    case Direction::upload:
      return "upload";
    case Direction::bidirectional:
      return "bidirectional";
  }
  return "?";
}

namespace {

// A message under construction: an object with "type" first, written compact.
class Message {
 public:
  explicit Message(const char *type) : doc_(yyjson_mut_doc_new(nullptr)) {
    root_ = yyjson_mut_obj(doc_);
    yyjson_mut_doc_set_root(doc_, root_);
    text(root_, "type", type);
  }
  ~Message() { yyjson_mut_doc_free(doc_); }
  Message(const Message &) = delete;
  Message &operator=(const Message &) = delete;

  yyjson_mut_val *root() { return root_; }
  yyjson_mut_val *object() { return yyjson_mut_obj(doc_); }
  yyjson_mut_val *array() { return yyjson_mut_arr(doc_); }
  // Keys and values are copied: the callers' strings may be temporaries.
  void text(yyjson_mut_val *obj, const char *key, const std::string &value) {
    yyjson_mut_obj_add_strncpy(doc_, obj, key, value.data(), value.size());
  }
  void whole(yyjson_mut_val *obj, const char *key, uint64_t value) {
    yyjson_mut_obj_add_uint(doc_, obj, key, value);
  }
  void number(yyjson_mut_val *obj, const char *key, double value) {
    yyjson_mut_obj_add_real(doc_, obj, key, value);
  }
  void add(yyjson_mut_val *obj, const char *key, yyjson_mut_val *value) {
    yyjson_mut_obj_add_val(doc_, obj, key, value);
  }
  void append(yyjson_mut_val *arr, yyjson_mut_val *value) { yyjson_mut_arr_append(arr, value); }
  yyjson_mut_val *uint_value(uint64_t v) { return yyjson_mut_uint(doc_, v); }

  std::string written() {
    size_t len = 0;
    char *out = yyjson_mut_write(doc_, YYJSON_WRITE_NOFLAG, &len);
    std::string text = out != nullptr ? std::string(out, len) : std::string("{}");
    std::free(out);
    return text;
  }

 private:
  yyjson_mut_doc *doc_;
  yyjson_mut_val *root_;
};

// A figure rounded to `places` decimals, so that a message says what was measured and no more.
double rounded(double value, int places) {
  const double scale = std::pow(10.0, places);
  return std::round(value * scale) / scale;
}

}  // namespace

std::string admitted_message(const std::string &server_name, const std::string &token_hex,
                             double expires_in) {
  Message m("admitted");
  m.whole(m.root(), "protocol", kSessionProtocol);
  m.text(m.root(), "server", server_name);
  m.text(m.root(), "token", token_hex);
  m.number(m.root(), "expires_in", rounded(expires_in, 3));
  return m.written();
}

std::string busy_message(Busy busy, double retry_after) {
  Message m("busy");
  m.text(m.root(), "reason", busy_text(busy));
  m.number(m.root(), "retry_after", rounded(retry_after, 1));
  const char *why = "";
  switch (busy) {
    case Busy::full:
      why = "every measurement place is taken";
      break;
    case Busy::per_source:
      why = "your network already runs as many measurements as it may";
      break;
    case Busy::penalty:
      why = "a measurement or stream of your network was ended below the minimum rate a moment ago";
      break;
    case Busy::stopping:
      why = "the server is stopping";
      break;
    case Busy::none:
      break;
  }
  m.text(m.root(), "message", why);
  return m.written();
}

std::string refused_message(const RequestCheck &check) {
  Message m("refused");
  m.text(m.root(), "reason", refusal_text(check.refusal));
  m.text(m.root(), "message", check.message);
  if (check.limit >= 0) m.whole(m.root(), "limit", static_cast<uint64_t>(check.limit));
  if (check.refusal == Refusal::protocol) {
    yyjson_mut_val *versions = m.array();
    m.append(versions, m.uint_value(kSessionProtocol));
    m.add(m.root(), "protocols", versions);
  }
  return m.written();
}

std::string ended_message(SessionEnd end, const std::string &message) {
  Message m("ended");
  m.text(m.root(), "reason", session_end_text(end));
  m.text(m.root(), "message", message);
  return m.written();
}

std::string transfer_result_message(int transfer, const std::vector<FlowReport> &flows) {
  Message m("transfer_result");
  m.whole(m.root(), "transfer", static_cast<uint64_t>(transfer));
  yyjson_mut_val *list = m.array();
  for (const FlowReport &f : flows) {
    yyjson_mut_val *o = m.object();
    m.text(o, "direction", f.download ? "download" : "upload");
    m.whole(o, "flow", static_cast<uint64_t>(f.flow));
    m.whole(o, "bytes", f.bytes);
    m.number(o, "seconds", rounded(f.seconds, 3));
    m.text(o, "end", flow_end_text(f.end));
    if (f.has_tcp && f.tcp.known) {
      const TcpFigures &t = f.tcp;
      yyjson_mut_val *tcp = m.object();
      m.number(tcp, "rtt_ms", rounded(static_cast<double>(t.rtt_us) / 1000, 3));
      if (t.min_rtt_us > 0) m.number(tcp, "min_rtt_ms", rounded(static_cast<double>(t.min_rtt_us) / 1000, 3));
      m.whole(tcp, "retransmits", t.retransmitted_segments);
      m.whole(tcp, "retransmitted_bytes", t.retransmitted_bytes);
      if (t.has_delivery_rate)
        m.number(tcp, "delivery_mbps", rounded(static_cast<double>(t.delivery_rate) * 8 / 1e6, 3));
      if (t.has_limits) {
        m.whole(tcp, "busy_ms", t.busy_us / 1000);
        m.whole(tcp, "receive_window_limited_ms", t.receive_window_limited_us / 1000);
        m.whole(tcp, "send_buffer_limited_ms", t.send_buffer_limited_us / 1000);
      }
      m.whole(tcp, "bytes_acked", t.bytes_acked);
      m.whole(tcp, "bytes_received", t.bytes_received);
      m.add(o, "tcp", tcp);
    }
    m.append(list, o);
  }
  m.add(m.root(), "flows", list);
  return m.written();
}

// --- flows -----------------------------------------------------------------------------------------------

FlowHeader read_flow_header(const unsigned char header[kFlowHeaderBytes]) {
  FlowHeader h;
  h.token.assign(reinterpret_cast<const char *>(header + 1), kTokenBytes);
  h.transfer = header[1 + kTokenBytes];
  h.direction = static_cast<char>(header[2 + kTokenBytes]);
  h.flow = header[3 + kTokenBytes];
  return h;
}

std::string flow_header_bytes(const std::string &token, int transfer, char direction, int flow) {
  std::string h(1, kCmdFlow);
  h += token.substr(0, kTokenBytes);
  h.resize(1 + kTokenBytes, '\0');
  h += static_cast<char>(transfer & 0xff);
  h += direction;
  h += static_cast<char>(flow & 0xff);
  return h;
}

std::string token_hex(const std::string &token) {
  static const char digits[] = "0123456789abcdef";
  std::string hex;
  for (const char c : token) {
    const auto b = static_cast<unsigned char>(c);
    hex += digits[b >> 4];
    hex += digits[b & 0xf];
  }
  return hex;
}
