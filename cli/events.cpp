#include "events.h"

#include <yyjson.h>

#include <atomic>
#include <cmath>
#include <cstdio>
#include <cstdlib>
#include <cstring>
#include <mutex>

#include "report.h"

namespace {

// Held while one line is written, so that lines never interleave.
std::mutex g_write_mutex;
std::atomic<bool> g_write_failed{false};

// Writes the object as one line and frees the document.
void emit(yyjson_mut_doc *doc) {
  size_t len = 0;
  char *text = yyjson_mut_write(doc, YYJSON_WRITE_NOFLAG, &len);
  yyjson_mut_doc_free(doc);
  if (text == nullptr) return;
  {
    const std::lock_guard<std::mutex> lock(g_write_mutex);
    const bool ok = std::fwrite(text, 1, len, stdout) == len && std::fputc('\n', stdout) != EOF &&
                    std::fflush(stdout) == 0;
    if (!ok) g_write_failed.store(true, std::memory_order_relaxed);
  }
  std::free(text);
}

yyjson_mut_val *new_event(yyjson_mut_doc *doc, const char *type) {
  yyjson_mut_val *root = yyjson_mut_obj(doc);
  yyjson_mut_doc_set_root(doc, root);
  yyjson_mut_obj_add_strcpy(doc, root, "type", type);
  return root;
}

// Copies every member of the session's event that the line does not carry yet.
void add_rest(yyjson_mut_doc *doc, yyjson_mut_val *root, yyjson_val *from) {
  yyjson_obj_iter it = yyjson_obj_iter_with(from);
  yyjson_val *key = nullptr;
  while ((key = yyjson_obj_iter_next(&it)) != nullptr) {
    if (yyjson_mut_obj_get(root, yyjson_get_str(key)) != nullptr) continue;
    yyjson_mut_obj_add(root, yyjson_val_mut_copy(doc, key),
                       yyjson_val_mut_copy(doc, yyjson_obj_iter_get_val(key)));
  }
}

long long elapsed_ms(yyjson_val *event) {
  return static_cast<long long>(std::floor(yyjson_get_num(yyjson_obj_get(event, "time")) * 1000));
}

}  // namespace

void event_start(const std::string &session_start, long long run, const std::string &host, int duration_ms,
                 int count) {
  yyjson_doc *parsed = yyjson_read(session_start.data(), session_start.size(), 0);
  yyjson_val *from = yyjson_doc_get_root(parsed);
  yyjson_mut_doc *doc = yyjson_mut_doc_new(nullptr);
  yyjson_mut_val *root = new_event(doc, "start");
  yyjson_mut_obj_add_int(doc, root, "version", kResultVersion);
  const char *timestamp = yyjson_get_str(yyjson_obj_get(from, "timestamp"));
  yyjson_mut_obj_add_strcpy(doc, root, "timestamp", timestamp != nullptr ? timestamp : "");
  yyjson_mut_obj_add_int(doc, root, "run", run);
  const char *server = yyjson_get_str(yyjson_obj_get(from, "server"));
  yyjson_mut_obj_add_strcpy(doc, root, "server", server != nullptr ? server : "");
  yyjson_mut_obj_add_strcpy(doc, root, "host", host.c_str());
  yyjson_mut_obj_add_val(doc, root, "tests", yyjson_val_mut_copy(doc, yyjson_obj_get(from, "tests")));
  if (duration_ms > 0) yyjson_mut_obj_add_int(doc, root, "duration_ms", duration_ms);
  if (count > 0) yyjson_mut_obj_add_int(doc, root, "count", count);
  add_rest(doc, root, from);
  yyjson_doc_free(parsed);
  emit(doc);
}

void event_forward(const std::string &session_event) {
  yyjson_doc *parsed = yyjson_read(session_event.data(), session_event.size(), 0);
  yyjson_val *from = yyjson_doc_get_root(parsed);
  const char *kind = yyjson_get_str(yyjson_obj_get(from, "event"));
  if (kind == nullptr) {
    yyjson_doc_free(parsed);
    return;
  }
  yyjson_mut_doc *doc = yyjson_mut_doc_new(nullptr);
  yyjson_mut_val *root = new_event(doc, kind);
  add_rest(doc, root, from);
  yyjson_mut_obj_add_int(doc, root, "elapsed_ms", elapsed_ms(from));
  yyjson_doc_free(parsed);
  emit(doc);
}

void event_ping_progress(double time_s, int percent) {
  yyjson_mut_doc *doc = yyjson_mut_doc_new(nullptr);
  yyjson_mut_val *root = new_event(doc, "progress");
  yyjson_mut_obj_add_str(doc, root, "test", "ping");
  yyjson_mut_obj_add_real(doc, root, "mbps", 0.0);
  yyjson_mut_obj_add_int(doc, root, "percent", percent);
  yyjson_mut_obj_add_int(doc, root, "elapsed_ms", static_cast<long long>(std::floor(time_s * 1000)));
  emit(doc);
}

void event_result(const std::string &result_json) {
  yyjson_doc *parsed = yyjson_read(result_json.data(), result_json.size(), 0);
  yyjson_mut_doc *doc = yyjson_mut_doc_new(nullptr);
  yyjson_mut_val *root = new_event(doc, "result");
  // A copy of the parsed document writes the same numbers back: yyjson prints the shortest text that
  // reads back as the same double.
  yyjson_mut_val *result =
      parsed != nullptr ? yyjson_val_mut_copy(doc, yyjson_doc_get_root(parsed)) : yyjson_mut_obj(doc);
  yyjson_mut_obj_add_val(doc, root, "result", result);
  yyjson_doc_free(parsed);
  emit(doc);
}

void event_error(const std::string &message) {
  yyjson_mut_doc *doc = yyjson_mut_doc_new(nullptr);
  yyjson_mut_val *root = new_event(doc, "error");
  yyjson_mut_obj_add_strcpy(doc, root, "message", message.c_str());
  emit(doc);
}

bool events_ok() { return !g_write_failed.load(std::memory_order_relaxed); }
