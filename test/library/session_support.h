// What the session tests share: a JSON document read with yyjson and reached by path, and one session run
// with every event it delivered, the thread each came on, and the texts the session left.
#pragma once

#include <yyjson.h>

#include <atomic>
#include <chrono>
#include <cstring>
#include <functional>
#include <memory>
#include <mutex>
#include <string>
#include <thread>
#include <vector>

#include "kestrum.h"

// A parsed JSON text; valid() is false when it is not JSON. Values are reached by a path of member
// names and array indexes: "download/flows/0/bytes".
class Json {
 public:
  explicit Json(const std::string &text) : doc_(yyjson_read(text.data(), text.size(), 0)), text_(text) {}
  ~Json() { yyjson_doc_free(doc_); }
  Json(const Json &o) : Json(o.text_) {}
  Json &operator=(const Json &) = delete;

  bool valid() const { return doc_ != nullptr && yyjson_is_obj(yyjson_doc_get_root(doc_)); }
  const std::string &text() const { return text_; }

  yyjson_val *at(const std::string &path) const {
    yyjson_val *v = doc_ != nullptr ? yyjson_doc_get_root(doc_) : nullptr;
    size_t from = 0;
    while (v != nullptr && from <= path.size()) {
      const size_t slash = path.find('/', from);
      const std::string part =
          path.substr(from, slash == std::string::npos ? std::string::npos : slash - from);
      if (yyjson_is_arr(v)) {
        v = yyjson_arr_get(v, static_cast<size_t>(std::stoul(part)));
      } else {
        v = yyjson_obj_get(v, part.c_str());
      }
      if (slash == std::string::npos) break;
      from = slash + 1;
    }
    return v;
  }
  bool has(const std::string &path) const { return at(path) != nullptr; }
  bool is_null(const std::string &path) const { return yyjson_is_null(at(path)); }
  double num(const std::string &path) const {
    yyjson_val *v = at(path);
    return yyjson_is_num(v) ? yyjson_get_num(v) : -1e300;
  }
  std::string str(const std::string &path) const {
    const char *s = yyjson_get_str(at(path));
    return s != nullptr ? s : "<none>";
  }
  size_t size(const std::string &path) const {
    yyjson_val *v = at(path);
    return yyjson_is_arr(v) ? yyjson_arr_size(v) : 0;
  }
  // Member names of an object, in order.
  std::vector<std::string> keys(const std::string &path = "") const {
    std::vector<std::string> out;
    yyjson_val *v = path.empty() ? (doc_ != nullptr ? yyjson_doc_get_root(doc_) : nullptr) : at(path);
    if (!yyjson_is_obj(v)) return out;
    yyjson_obj_iter it = yyjson_obj_iter_with(v);
    yyjson_val *k = nullptr;
    while ((k = yyjson_obj_iter_next(&it)) != nullptr) out.push_back(yyjson_get_str(k));
    return out;
  }

 private:
  yyjson_doc *doc_;
  std::string text_;
};

// The events of one run as they came.
struct EventLog {
  std::mutex mu;
  std::vector<std::string> texts;
  std::vector<std::thread::id> threads;
  std::function<void(const Json &)> hook;  // called for each event, on the thread it came on

  static void record(const char *text, void *user) {
    auto *log = static_cast<EventLog *>(user);
    {
      std::lock_guard<std::mutex> lock(log->mu);
      log->texts.emplace_back(text);
      log->threads.push_back(std::this_thread::get_id());
    }
    if (log->hook) log->hook(Json(text));
  }
  std::vector<Json> events() {
    std::lock_guard<std::mutex> lock(mu);
    std::vector<Json> out;
    for (const auto &t : texts) out.emplace_back(t);
    return out;
  }
  size_t count() {
    std::lock_guard<std::mutex> lock(mu);
    return texts.size();
  }
};

struct Outcome {
  int rc = 0;
  std::string error;
  std::string result;
  double seconds = 0;  // how long run took
};

// Runs one session with options; `during` (if set) runs on a thread of its own beside the run, given the
// session, and is joined before this returns.
inline Outcome run_session(const std::string &options, EventLog *log = nullptr,
                           const std::function<void(kestrum_session *)> &during = nullptr) {
  kestrum_session *s =
      kestrum_session_new(options.c_str(), log != nullptr ? &EventLog::record : nullptr, log);
  Outcome out;
  if (s == nullptr) {
    out.rc = -2;
    return out;
  }
  std::thread side;
  if (during) side = std::thread([&] { during(s); });
  const auto start = std::chrono::steady_clock::now();
  out.rc = kestrum_session_run(s);
  out.seconds = std::chrono::duration<double>(std::chrono::steady_clock::now() - start).count();
  if (side.joinable()) side.join();
  out.error = kestrum_session_error(s);
  out.result = kestrum_session_result_json(s);
  kestrum_session_free(s);
  return out;
}

// {"server":"127.0.0.1:PORT", ...rest}: options against a loopback test server.
inline std::string against(int port, const std::string &rest = "") {
  std::string o = "{\"server\":\"127.0.0.1:" + std::to_string(port) + "\"";
  if (!rest.empty()) o += "," + rest;
  return o + "}";
}
