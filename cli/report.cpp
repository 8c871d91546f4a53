#include "report.h"

#include <yyjson.h>

#include <cmath>
#include <cstdio>
#include <cstdlib>
#include <cstring>
#include <ctime>
#include <vector>

#include "json_view.h"
#include "safe_text.h"

namespace {

// The transfers a run may have, as the session's result names them, with the title each has on screen.
struct TransferPart {
  const char *key;
  const char *title;
};
constexpr TransferPart kTransfers[] = {
    {"download", "download"}, {"upload", "upload"}, {"bidirectional", "both ways"}};

// A transfer's figure in one direction: its own test's, or the bidirectional test's part of it.
double direction_mbps(const JsonView &r, const char *direction, bool *known) {
  double v = 0;
  *known = r.number(std::string(direction) + "/mbps", &v) ||
           r.number(std::string("bidirectional/") + direction + "/mbps", &v);
  return v;
}

void add_copy(yyjson_mut_doc *doc, yyjson_mut_val *obj, const char *key, yyjson_val *v) {
  if (v != nullptr) yyjson_mut_obj_add_val(doc, obj, key, yyjson_val_mut_copy(doc, v));
}

std::string ms_cell(double ms) {
  char cell[32];
  std::snprintf(cell, sizeof cell, "%.2f ms", ms);
  return cell;
}

// A signed figure rounded to tenths as it is shown, without the "-0.0" of a tiny decrease.
double shown_tenths(double v) {
  const double r = std::round(v * 10) / 10;
  return r == 0 ? 0.0 : r;
}

// One column of the latency table: a phase that was probed, as its part of the result has it.
struct Column {
  std::string title;
  yyjson_val *latency = nullptr;         // {median_ms, p90_ms, ...}
  yyjson_val *responsiveness = nullptr;  // null for idle
};

std::string cell(yyjson_val *obj, const char *key) {
  yyjson_val *v = yyjson_obj_get(obj, key);
  return yyjson_is_num(v) ? ms_cell(yyjson_get_num(v)) : "-";
}

void print_latency_table(const JsonView &r, const char *bold, const char *reset) {
  std::vector<Column> columns;
  if (r.has("idle_latency")) columns.push_back({"idle", r.at("idle_latency"), nullptr});
  for (const auto &t : kTransfers) {
    yyjson_val *part = r.at(t.key);
    if (yyjson_obj_get(part, "loaded_latency") == nullptr) continue;
    columns.push_back(
        {t.title, yyjson_obj_get(part, "loaded_latency"), yyjson_obj_get(part, "responsiveness")});
  }
  struct Row {
    const char *label;
    bool strong;
    std::string (*make)(const Column &);
  };
  const Row rows[] = {
      {"Latency", true, [](const Column &c) { return cell(c.latency, "median_ms"); }},
      {"  connect", false, [](const Column &c) { return cell(c.latency, "connect_ms"); }},
      {"  reply", false, [](const Column &c) { return cell(c.latency, "reply_ms"); }},
      {"  p90", false, [](const Column &c) { return cell(c.latency, "p90_ms"); }},
      {"Jitter", false, [](const Column &c) { return cell(c.latency, "jitter_ms"); }},
      {"Probes", false,
       [](const Column &c) {
         std::string probes = std::to_string(yyjson_get_int(yyjson_obj_get(c.latency, "samples")));
         const int lost = yyjson_get_int(yyjson_obj_get(c.latency, "lost"));
         if (lost > 0) probes += " +" + std::to_string(lost) + " lost";
         return probes;
       }},
      {"Bloat", true,
       [](const Column &c) {
         yyjson_val *increase = yyjson_obj_get(c.latency, "increase_ms");
         const char *grade = yyjson_get_str(yyjson_obj_get(c.latency, "grade"));
         if (!yyjson_is_num(increase) || grade == nullptr) return std::string("-");
         char text[48];
         std::snprintf(text, sizeof text, "%s %+.1f ms", grade, shown_tenths(yyjson_get_num(increase)));
         return std::string(text);
       }},
      {"RPM", true,
       [](const Column &c) {
         yyjson_val *rpm = yyjson_obj_get(c.responsiveness, "rpm");
         const char *confidence = yyjson_get_str(yyjson_obj_get(c.responsiveness, "confidence"));
         if (!yyjson_is_num(rpm) || confidence == nullptr) return std::string("-");
         char text[48];
         std::snprintf(text, sizeof text, "%.0f %s", yyjson_get_num(rpm), confidence);
         return std::string(text);
       }},
  };
  std::printf("%-9s", "");
  for (const Column &c : columns) std::printf("  %12s", c.title.c_str());
  std::printf("\n");
  for (const Row &row : rows) {
    std::printf("%-9s", row.label);
    for (const Column &c : columns) {
      const std::string text = row.make(c);
      std::printf("  %s%12s%s", row.strong ? bold : "", text.c_str(), row.strong ? reset : "");
    }
    std::printf("\n");
  }
  std::fputs(
      "Latency: medians of TCP probes on fresh connections, from the connection attempt to the reply: two\n"
      "round trips, the connection's set-up and a request. Bloat: the grade (A+ to F) of the reply's rise\n"
      "over idle once the transfer's rate was steady, one round trip as a ping sees it. RPM: round trips\n"
      "per minute from fresh-connection TCP probes (the TCP-only form of the IETF responsiveness draft's\n"
      "figure, not its full test), with the draft's confidence.\n",
      stdout);
}

// "941 Mbit/s", with the flows when there were several, and what cut the transfer short when the server
// did.
std::string transfer_text(const JsonView &r, const char *direction, int flows) {
  bool known = false;
  std::string text = rate_text(direction_mbps(r, direction, &known));
  const bool both = !r.has(direction) && r.has("bidirectional");
  std::string notes;
  if (flows > 1) notes += std::to_string(flows) + " flows";
  if (both) notes += std::string(notes.empty() ? "" : ", ") + "both ways at once";
  const std::string test = both ? "bidirectional" : direction;
  if (r.flag(test + "/ended_early")) {
    char note[96];
    std::snprintf(note, sizeof note, "the server ended it after %.2f s of %g s",
                  r.number_or(test + "/seconds", 0), r.number_or(test + "/planned_seconds", 0));
    notes += std::string(notes.empty() ? "" : ", ") + note;
  }
  // A figure a window or a buffer held back is not the path's: say so, and what lifts it.
  const std::string held =
      r.text(both ? "bidirectional/" + std::string(direction) + "/limited_by" : test + "/limited_by");
  if (held == "receive window" || held == "send buffer") {
    notes += std::string(notes.empty() ? "" : "; ") + "held back by the " + held +
             ", not the path: -w BYTES (a larger window) or -P N (more flows) lifts it";
  }
  if (!notes.empty()) text += "  (" + notes + ")";
  return text;
}

bool shows_transfers(const JsonView &r) {
  for (const auto &t : kTransfers) {
    if (r.has(t.key)) return true;
  }
  return false;
}

}  // namespace

std::string rate_text(double mbps) {
  if (!(mbps > 0) || !std::isfinite(mbps)) return "0 Mbit/s";
  // Rounded to three significant figures before the unit is chosen, so that 999.7 reads 1.00 Gbit/s and
  // not 1000 Mbit/s.
  char rounded_text[32];
  std::snprintf(rounded_text, sizeof rounded_text, "%.2e", mbps);
  double value = std::strtod(rounded_text, nullptr);
  const char *unit = "Mbit/s";
  if (value >= 1000) {
    value /= 1000;
    unit = "Gbit/s";
  }
  const int digits = static_cast<int>(std::floor(std::log10(value)));  // 0 for 1.23, 2 for 941
  const int decimals = digits >= 2 ? 0 : 2 - digits;
  char text[64];
  std::snprintf(text, sizeof text, "%.*f %s", decimals, value, unit);
  return text;
}

std::string compose_result(const RunRecord &record, const Options &o, const Target &target) {
  const JsonView r(record.result);
  yyjson_mut_doc *doc = yyjson_mut_doc_new(nullptr);
  yyjson_mut_val *root = yyjson_mut_obj(doc);
  yyjson_mut_doc_set_root(doc, root);

  // The members every version of this document has had, in their order.
  yyjson_mut_obj_add_strcpy(doc, root, "server", r.text("server").c_str());
  yyjson_mut_obj_add_real(doc, root, "ping_ms", r.number_or("ping/ms", 0.0));
  yyjson_mut_obj_add_real(doc, root, "jitter_ms", r.number_or("ping/jitter_ms", 0.0));
  bool known = false;
  yyjson_mut_obj_add_real(doc, root, "download_mbps", direction_mbps(r, "download", &known));
  yyjson_mut_obj_add_real(doc, root, "upload_mbps", direction_mbps(r, "upload", &known));
  yyjson_mut_obj_add_int(doc, root, "duration_ms", o.only == TestSelection::ping ? 0 : o.duration_ms);
  yyjson_mut_obj_add_str(doc, root, "phase", "complete");
  yyjson_mut_obj_add_int(doc, root, "version", kResultVersion);
  yyjson_mut_obj_add_strcpy(doc, root, "timestamp", r.text("timestamp").c_str());
  add_copy(doc, root, "idle_latency", r.at("idle_latency"));
  if (shows_transfers(r)) {
    yyjson_mut_val *loaded = yyjson_mut_obj(doc);
    yyjson_mut_val *rpm = yyjson_mut_obj(doc);
    for (const auto &t : kTransfers) {
      add_copy(doc, loaded, t.key, r.at(std::string(t.key) + "/loaded_latency"));
      add_copy(doc, rpm, t.key, r.at(std::string(t.key) + "/responsiveness"));
    }
    yyjson_mut_obj_add_val(doc, root, "loaded_latency", loaded);
    yyjson_mut_obj_add_val(doc, root, "responsiveness", rpm);
  }
  yyjson_mut_val *ended = yyjson_mut_obj(doc);
  for (const auto &t : kTransfers) {
    const std::string key = t.key;
    if (!r.flag(key + "/ended_early")) continue;
    yyjson_mut_val *entry = yyjson_mut_obj(doc);
    yyjson_mut_obj_add_int(doc, entry, "planned_ms",
                           std::llround(r.number_or(key + "/planned_seconds", 0) * 1000));
    yyjson_mut_obj_add_int(doc, entry, "ran_ms", std::llround(r.number_or(key + "/seconds", 0) * 1000));
    yyjson_mut_obj_add_val(doc, ended, t.key, entry);
  }
  if (yyjson_mut_obj_size(ended) > 0) yyjson_mut_obj_add_val(doc, root, "ended_early", ended);
  if (!target.candidates.empty()) {
    yyjson_mut_val *list = yyjson_mut_arr(doc);
    for (const auto &c : target.candidates) {
      yyjson_mut_val *entry = yyjson_mut_arr_add_obj(doc, list);
      yyjson_mut_obj_add_strcpy(doc, entry, "host", c.host.c_str());
      yyjson_mut_obj_add_int(doc, entry, "port", c.port);
      if (!c.address.empty()) yyjson_mut_obj_add_strcpy(doc, entry, "address", c.address.c_str());
      if (c.error.empty()) {
        yyjson_mut_obj_add_real(doc, entry, "median_ms", c.median_ms);
      } else {
        yyjson_mut_obj_add_strcpy(doc, entry, "error", c.error.c_str());
      }
      yyjson_mut_obj_add_bool(doc, entry, "chosen", c.chosen);
    }
    yyjson_mut_obj_add_val(doc, root, "candidates", list);
  }
  // Then the session's own members, as it wrote them: every figure it has, flows and TCP figures included.
  yyjson_obj_iter it = yyjson_obj_iter_with(r.root());
  yyjson_val *key = nullptr;
  while ((key = yyjson_obj_iter_next(&it)) != nullptr) {
    if (yyjson_mut_obj_get(root, yyjson_get_str(key)) != nullptr) continue;
    yyjson_mut_obj_add(root, yyjson_val_mut_copy(doc, key),
                       yyjson_val_mut_copy(doc, yyjson_obj_iter_get_val(key)));
  }
  size_t len = 0;
  char *text = yyjson_mut_write(doc, YYJSON_WRITE_NOFLAG, &len);
  yyjson_mut_doc_free(doc);
  std::string out = text != nullptr ? std::string(text, len) : "{}";
  std::free(text);
  return out;
}

void print_summary(const RunRecord &record, const Options &o, const Target &target, bool colour) {
  const char *bold = colour ? "\x1b[1m" : "";
  const char *reset = colour ? "\x1b[0m" : "";
  const JsonView r(record.result);
  std::printf("Server     %s\n", printable(target.display()).c_str());
  if (shows_transfers(r)) {
    for (const char *direction : {"download", "upload"}) {
      bool known = false;
      direction_mbps(r, direction, &known);
      if (!known) continue;
      std::printf("%-10s %s%s%s\n", std::strcmp(direction, "download") == 0 ? "Download" : "Upload", bold,
                  transfer_text(r, direction, o.parallel).c_str(), reset);
    }
    print_latency_table(r, bold, reset);
    std::fflush(stdout);
    return;
  }
  std::printf("Latency    %s%.2f%s ms\n", bold, r.number_or("ping/ms", 0), reset);
  std::printf("Jitter     %s%.2f%s ms\n", bold, r.number_or("ping/jitter_ms", 0), reset);
  std::fflush(stdout);
}

void print_summary_line(const RunRecord &record, const Options &o, const Target &target, long long run) {
  char when[32] = "";
  const std::time_t now = std::time(nullptr);
  const std::tm *local = std::localtime(&now);  // only the main thread asks for the time
  if (local != nullptr) std::strftime(when, sizeof when, "%Y-%m-%d %H:%M:%S", local);

  const JsonView r(record.result);
  std::printf("%s  run %lld  %s", when, run, printable(target.display()).c_str());
  if (r.has("idle_latency")) {
    double median = 0;
    if (r.number("idle_latency/median_ms", &median)) {
      std::printf("  idle latency %.2f ms", median);
    } else {
      std::printf("  idle latency -");
    }
  } else if (r.has("ping")) {
    std::printf("  latency %.2f ms  jitter %.2f ms", r.number_or("ping/ms", 0),
                r.number_or("ping/jitter_ms", 0));
  }
  for (const char *direction : {"download", "upload"}) {
    bool known = false;
    const double mbps = direction_mbps(r, direction, &known);
    if (!known) continue;
    std::printf("  %s %s", direction, rate_text(mbps).c_str());
    if (o.parallel > 1) std::printf(" (%d flows)", o.parallel);
    const std::string test = r.has(direction) ? direction : "bidirectional";
    if (r.flag(test + "/ended_early")) {
      std::printf(" (ended by the server after %.2f s)", r.number_or(test + "/seconds", 0));
    }
  }
  for (const auto &t : kTransfers) {
    const std::string key = t.key;
    if (!r.has(key + "/loaded_latency")) continue;
    double median = 0;
    if (r.number(key + "/loaded_latency/median_ms", &median)) {
      std::printf("  %s latency %.2f ms p90 %.2f ms", t.title, median,
                  r.number_or(key + "/loaded_latency/p90_ms", 0));
    } else {
      std::printf("  %s latency -", t.title);
    }
    const int lost = static_cast<int>(r.number_or(key + "/loaded_latency/lost", 0));
    if (lost > 0) std::printf(" (%d lost)", lost);
    double increase = 0;
    if (r.number(key + "/loaded_latency/increase_ms", &increase)) {
      std::printf(" bloat %s (%+.1f ms)", r.text(key + "/loaded_latency/grade").c_str(),
                  shown_tenths(increase));
    }
    double rpm = 0;
    if (r.number(key + "/responsiveness/rpm", &rpm)) {
      std::printf(" %.0f RPM %s", rpm, r.text(key + "/responsiveness/confidence").c_str());
    }
  }
  std::printf("\n");
  std::fflush(stdout);
}
