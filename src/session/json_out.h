// A JSON document being written, for the session's events and its result: a thin layer over yyjson's
// mutable documents that keeps the writing code to one line per member. Texts are copied in; a NaN or an
// infinite figure is written as null, which JSON can carry, instead of failing the whole document.
#pragma once

#include <yyjson.h>

#include <cmath>
#include <cstdint>
#include <cstdlib>
#include <string>

class JsonOut {
 public:
  JsonOut() : doc_(yyjson_mut_doc_new(nullptr)) {
    root_ = yyjson_mut_obj(doc_);
    yyjson_mut_doc_set_root(doc_, root_);
  }
  ~JsonOut() { yyjson_mut_doc_free(doc_); }
  JsonOut(const JsonOut &) = delete;
  JsonOut &operator=(const JsonOut &) = delete;

  yyjson_mut_doc *doc() const { return doc_; }
  yyjson_mut_val *root() const { return root_; }

  yyjson_mut_val *object() { return yyjson_mut_obj(doc_); }
  yyjson_mut_val *array() { return yyjson_mut_arr(doc_); }

  void text(yyjson_mut_val *obj, const char *key, const std::string &value) {
    yyjson_mut_obj_add(obj, yyjson_mut_strcpy(doc_, key),
                       yyjson_mut_strncpy(doc_, value.data(), value.size()));
  }
  void number(yyjson_mut_val *obj, const char *key, double value) {
    yyjson_mut_obj_add(obj, yyjson_mut_strcpy(doc_, key),
                       std::isfinite(value) ? yyjson_mut_real(doc_, value) : yyjson_mut_null(doc_));
  }
  void whole(yyjson_mut_val *obj, const char *key, int64_t value) {
    yyjson_mut_obj_add(obj, yyjson_mut_strcpy(doc_, key), yyjson_mut_sint(doc_, value));
  }
  void boolean(yyjson_mut_val *obj, const char *key, bool value) {
    yyjson_mut_obj_add(obj, yyjson_mut_strcpy(doc_, key), yyjson_mut_bool(doc_, value));
  }
  void null(yyjson_mut_val *obj, const char *key) {
    yyjson_mut_obj_add(obj, yyjson_mut_strcpy(doc_, key), yyjson_mut_null(doc_));
  }
  void value(yyjson_mut_val *obj, const char *key, yyjson_mut_val *v) {
    yyjson_mut_obj_add(obj, yyjson_mut_strcpy(doc_, key), v);
  }
  // A copy of another document's value (an earlier part of the result, say) into this one.
  yyjson_mut_val *copy(yyjson_mut_val *v) { return yyjson_mut_val_mut_copy(doc_, v); }

  // The document as one line; "{}" when it cannot be written (memory ran out).
  std::string write() const {
    size_t len = 0;
    char *text = yyjson_mut_write(doc_, YYJSON_WRITE_NOFLAG, &len);
    if (text == nullptr) return "{}";
    std::string out(text, len);
    std::free(text);
    return out;
  }

 private:
  yyjson_mut_doc *doc_;
  yyjson_mut_val *root_;
};
