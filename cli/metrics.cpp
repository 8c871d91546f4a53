#include "metrics.h"

#include <cstdio>
#include <cstdlib>
#include <cstring>

#include "host_port.h"
#include "json_view.h"
#include "safe_text.h"

const FigureSpec kFigureSpecs[kFigureCount] = {
    {"download_bytes_per_second", "kestrum_download_bytes_per_second", nullptr,
     "Download throughput of the last successful measurement, in bytes per second."},
    {"upload_bytes_per_second", "kestrum_upload_bytes_per_second", nullptr,
     "Upload throughput of the last successful measurement (bytes the server acknowledged), in bytes per "
     "second."},
    {"latency_seconds", "kestrum_latency_seconds", nullptr,
     "Mean idle round trip over fresh TCP connections, connection set-up included, in seconds."},
    {"jitter_seconds", "kestrum_jitter_seconds", nullptr,
     "Mean absolute difference of consecutive idle round trips, in seconds."},
    {"loaded_latency_median_seconds.download", "kestrum_loaded_latency_median_seconds", "download",
     "Median round trip of the probes sent while the last successful measurement's download or upload "
     "ran, in seconds."},
    {"loaded_latency_median_seconds.upload", "kestrum_loaded_latency_median_seconds", "upload", nullptr},
    {"loaded_latency_p90_seconds.download", "kestrum_loaded_latency_p90_seconds", "download",
     "90th percentile (nearest rank) of the round trips of the probes sent while the last successful "
     "measurement's download or upload ran, in seconds."},
    {"loaded_latency_p90_seconds.upload", "kestrum_loaded_latency_p90_seconds", "upload", nullptr},
    {"loaded_latency_increase_seconds.download", "kestrum_loaded_latency_increase_seconds", "download",
     "Rise of the median request-to-reply time of the probes (one round trip on a fresh connection) while "
     "the last successful measurement's download or upload ran, over its idle median, in seconds; the "
     "bufferbloat grade is on it; below 0 when the median under load was the lower.",
     true},
    {"loaded_latency_increase_seconds.upload", "kestrum_loaded_latency_increase_seconds", "upload", nullptr,
     true},
    {"responsiveness_rpm.download", "kestrum_responsiveness_rpm", "download",
     "Responsiveness in round trips per minute while the last successful measurement's download or upload "
     "ran, from fresh-connection TCP probes (the TCP-only figure of draft-ietf-ippm-responsiveness, not "
     "its full test)."},
    {"responsiveness_rpm.upload", "kestrum_responsiveness_rpm", "upload", nullptr},
};

RunFigures run_figures(const std::string &session_result) {
  const JsonView r(session_result);
  RunFigures out;
  const auto set = [&out](Figure f, double value) { out.figures[f] = Gauge{true, value}; };
  double v = 0;
  if (r.number("ping/ms", &v)) set(kIdleLatency, v / 1000);
  if (r.number("ping/jitter_ms", &v)) set(kIdleJitter, v / 1000);
  // A rate in bytes per second: 1 Mbit/s is 125,000 bytes a second. Both ways at once gives each
  // direction its part.
  if (r.number("download/mbps", &v) || r.number("bidirectional/download/mbps", &v))
    set(kDownloadRate, v * 125000);
  if (r.number("upload/mbps", &v) || r.number("bidirectional/upload/mbps", &v)) set(kUploadRate, v * 125000);
  const struct {
    const char *test;
    Figure median, p90, increase, rpm;
  } transfers[] = {
      {"download", kLoadedMedianDownload, kLoadedP90Download, kLoadedIncreaseDownload,
       kResponsivenessDownload},
      {"upload", kLoadedMedianUpload, kLoadedP90Upload, kLoadedIncreaseUpload, kResponsivenessUpload},
  };
  // A transfer whose probes all went unanswered has no loaded figure; the last good one stands.
  for (const auto &t : transfers) {
    const std::string part = std::string(t.test) + "/";
    if (r.number(part + "loaded_latency/median_ms", &v)) set(t.median, v / 1000);
    if (r.number(part + "loaded_latency/p90_ms", &v)) set(t.p90, v / 1000);
    if (r.number(part + "loaded_latency/increase_ms", &v)) set(t.increase, v / 1000);
    if (r.number(part + "responsiveness/rpm", &v)) set(t.rpm, v);
  }
  return out;
}

void record_run(ServerRecord *record, bool ok, double now, const RunFigures &figures) {
  record->last_run_timestamp_seconds = now;
  record->last_run_success = ok;
  if (!ok) {
    record->runs_failed++;
    return;
  }
  record->runs_ok++;
  record->last_success_timestamp_seconds = now;
  for (int i = 0; i < kFigureCount; ++i) {
    if (figures.figures[i].known) record->figures[i] = figures.figures[i];
  }
}

namespace {

// A label value as the exposition format wants it: backslash, double quote and newline escaped.
std::string label_value(const std::string &text) {
  std::string out;
  for (const char c : text) {
    if (c == '\\') {
      out += "\\\\";
    } else if (c == '"') {
      out += "\\\"";
    } else if (c == '\n') {
      out += "\\n";
    } else {
      out += c;
    }
  }
  return out;
}

// Shortest text that reads back as the same double (Prometheus parses with Go's ParseFloat).
std::string number(double v) {
  char buf[40];
  if (v == static_cast<double>(static_cast<long long>(v)) && v > -1e15 && v < 1e15) {
    std::snprintf(buf, sizeof buf, "%lld", static_cast<long long>(v));  // whole numbers without exponent
    return buf;
  }
  std::snprintf(buf, sizeof buf, "%.17g", v);
  for (int precision = 1; precision < 17; ++precision) {
    char shorter[40];
    std::snprintf(shorter, sizeof shorter, "%.*g", precision, v);
    if (std::strtod(shorter, nullptr) == v) return shorter;
  }
  return buf;
}

void family(std::string *out, const char *name, const char *type, const char *help) {
  *out += "# HELP ";
  *out += name;
  *out += ' ';
  *out += help;
  *out += "\n# TYPE ";
  *out += name;
  *out += ' ';
  *out += type;
  *out += '\n';
}

void sample(std::string *out, const char *name, const std::string &labels, double value) {
  *out += name;
  *out += '{';
  *out += labels;
  *out += "} ";
  *out += number(value);
  *out += '\n';
}

std::string server_labels(const ServerRecord &r) { return "server=\"" + label_value(r.server) + "\""; }

// A gauge family with one sample per server that has one; nothing when none has.
template <typename Known, typename Value>
void per_server(std::string *out, const std::vector<ServerRecord> &records, const char *name,
                const char *help, Known known, Value value) {
  bool any = false;
  for (const ServerRecord &r : records) {
    if (!known(r)) continue;
    if (!any) family(out, name, "gauge", help);
    any = true;
    sample(out, name, server_labels(r), value(r));
  }
}

}  // namespace

std::string server_label(const std::string &host, int port) {
  const std::string text = host_port_text(host, port);
  std::string out;
  for (size_t at = 0; at < text.size();) {
    size_t n = 0;
    const long cp = utf8_decode(text, at, &n);
    if (cp < 0x20 || cp == 0x7f) {  // not UTF-8 (-1) or a control character
      char hex[8];
      std::snprintf(hex, sizeof hex, "\\x%02X", static_cast<unsigned char>(text[at]));
      out += hex;
    } else {
      out.append(text, at, n);
    }
    at += n;
  }
  return out;
}

std::string render_metrics(const std::vector<ServerRecord> &records, const std::string &version) {
  std::string out;
  for (int first = 0; first < kFigureCount;) {
    const FigureSpec &spec = kFigureSpecs[first];
    int end = first + 1;
    while (end < kFigureCount && std::strcmp(kFigureSpecs[end].metric, spec.metric) == 0) ++end;
    bool any = false;
    for (const ServerRecord &r : records) {
      for (int i = first; i < end; ++i) {
        if (!r.figures[i].known) continue;
        if (!any) family(&out, spec.metric, "gauge", spec.help);
        any = true;
        std::string labels = server_labels(r);
        if (kFigureSpecs[i].direction != nullptr) {
          labels += ",direction=\"";
          labels += kFigureSpecs[i].direction;
          labels += '"';
        }
        sample(&out, spec.metric, labels, r.figures[i].value);
      }
    }
    first = end;
  }

  const auto counted = [](const ServerRecord &r) { return r.runs_ok + r.runs_failed > 0; };
  per_server(&out, records, "kestrum_last_run_timestamp_seconds",
             "Unix time at which the last measurement ended.", counted,
             [](const ServerRecord &r) { return r.last_run_timestamp_seconds; });
  per_server(
      &out, records, "kestrum_last_success_timestamp_seconds",
      "Unix time at which the last successful measurement ended.",
      [](const ServerRecord &r) { return r.runs_ok > 0; },
      [](const ServerRecord &r) { return r.last_success_timestamp_seconds; });
  per_server(&out, records, "kestrum_last_run_success", "1 if the last measurement succeeded, else 0.",
             counted, [](const ServerRecord &r) { return r.last_run_success ? 1.0 : 0.0; });
  if (!records.empty()) {
    family(&out, "kestrum_runs_total", "counter",
           "Measurements over the life of the probe's state, by result.");
    for (const ServerRecord &r : records) {
      sample(&out, "kestrum_runs_total", server_labels(r) + ",result=\"ok\"", static_cast<double>(r.runs_ok));
      sample(&out, "kestrum_runs_total", server_labels(r) + ",result=\"failed\"",
             static_cast<double>(r.runs_failed));
    }
  }
  family(&out, "kestrum_build_info", "gauge", "Always 1; the version of kestrum that wrote the figures.");
  sample(&out, "kestrum_build_info", "version=\"" + label_value(version) + "\"", 1);
  return out;
}
