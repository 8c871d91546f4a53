/*
 * Draws a run's measurements in a Win32 child window: a throughput panel above a latency panel,
 * sharing one time axis, with shaded test stretches, a legend and lost probes. plot_proc keeps a
 * heap PlotState per window in GWLP_USERDATA, created at WM_NCCREATE and freed at WM_NCDESTROY.
 * plot_set_model and plot_set_fonts change that state and request a repaint. On WM_PAINT a Painter
 * draws the whole picture into an off-screen bitmap. Its draw picks the axis ranges from the
 * model, lays out both panels, shades the stretches, draws frames, titles and legend, then draws
 * the clipped data. register_plot_class must succeed before create_plot can make a window.
 */
#include "plot.h"

#include <algorithm>
#include <cmath>
#include <cstdio>
#include <string>
#include <vector>

#include "text.h"

namespace gui {
namespace {

// Shared by register_plot_class and create_plot.
const wchar_t kClassName[] = L"KestrumPlot";

// Per-window state. The model and fonts are only pointed to; nothing here deletes them. The dpi
// stays 96, so px is the identity, until plot_set_fonts changes it.
struct PlotState {
  const RunModel *model = nullptr;
  bool running = false;
  HFONT font = nullptr;
  HFONT bold = nullptr;
  UINT dpi = 96;
};

// Yields null before WM_NCCREATE has stored the state and after WM_NCDESTROY has cleared it, which
// is why every caller checks it.
PlotState *state_of(HWND w) { return reinterpret_cast<PlotState *>(GetWindowLongPtrW(w, GWLP_USERDATA)); }

constexpr COLORREF kInk = RGB(40, 40, 40);
constexpr COLORREF kMuted = RGB(105, 105, 105);
constexpr COLORREF kAxis = RGB(140, 140, 140);
constexpr COLORREF kGrid = RGB(228, 228, 228);
constexpr COLORREF kFrame = RGB(214, 214, 214);

// Any test name other than the three known ones gets a neutral grey.
COLORREF band_colour(const std::string &test) {
  if (test == "download") return RGB(235, 243, 252);
  if (test == "upload") return RGB(253, 242, 230);
  if (test == "bidirectional") return RGB(243, 237, 249);
  return RGB(245, 245, 245);
}

// A step of 1, 2, 2.5 or 5 times a power of ten that cuts `range` into about `parts`.
double nice_step(double range, int parts) {
  // The negated test also sends NaN here, so a bad range still gives a usable step of 1.
  if (!(range > 0)) return 1;
  const double raw = range / parts;
  // Example: range 23 in 5 parts gives raw 4.6, magnitude 1, f 4.6, so the step is 5. Range 0.7 in
  // 3 parts gives raw 0.233, magnitude 0.1, f 2.33, so the step is 0.25.
  const double magnitude = std::pow(10.0, std::floor(std::log10(raw)));
  const double f = raw / magnitude;
  return (f <= 1 ? 1 : f <= 2 ? 2 : f <= 2.5 ? 2.5 : f <= 5 ? 5 : 10) * magnitude;
}

// The decimals a tick label needs to show every multiple of `step` exactly: 0.05 needs two, 2.5 one, 20
// none.
int decimals_for(double step) {
  for (int d = 0; d < 6; ++d) {
    const double scaled = step * std::pow(10.0, d);
    // The tolerance is relative to the scaled value. For 0.25: d=0 gives 0.25 and d=1 gives 2.5,
    // both rejected; d=2 gives 25, so two decimals.
    if (std::fabs(scaled - std::round(scaled)) < 1e-6 * scaled) return d;
  }
  return 6;
}

std::wstring tick_label(double v, int decimals) {
  wchar_t buf[32];
  std::swprintf(buf, 32, L"%.*f", decimals, v);
  return buf;
}

// A linear axis: [0, top] onto pixels [from, to] (to may be less than from, for y).
struct Axis {
  double top = 1;
  double step = 1;
  int from = 0, to = 1;
  // The ratio to top is scaled onto the span. Example: from 400, to 100, top 50 and v 25 give 400
  // + lround(-150) = 250. axis_to keeps top at least as large as a positive step, so it is never
  // zero.
  int at(double v) const { return from + static_cast<int>(std::lround((to - from) * (v / top))); }
};

Axis axis_to(double max, int parts) {
  Axis a;
  a.step = nice_step(max, parts);
  // Rounds max up to a whole number of steps. The 1e-9 stops float noise from adding a step when
  // max is already a multiple: 23 with step 5 gives 25, 20 gives 20. The outer max keeps top at
  // one step when max is 0.
  a.top = std::max(a.step, std::ceil(max / a.step - 1e-9) * a.step);
  return a;
}

class Painter {
 public:
  Painter(HDC dc, const PlotState &s) : dc_(dc), s_(s) {}

  // Converts 96-dpi units to device pixels: at 144 dpi, px(12) is 18.
  int px(double n) const { return static_cast<int>(std::lround(n * s_.dpi / 96.0)); }

  SIZE extent(const std::wstring &t) const {
    SIZE size{0, 0};
    GetTextExtentPoint32W(dc_, t.c_str(), static_cast<int>(t.size()), &size);
    return size;
  }

  // The colour and alignment stay set on the DC after this call.
  void text(int x, int y, const std::wstring &t, COLORREF colour, UINT align = TA_LEFT | TA_TOP) const {
    SetTextColor(dc_, colour);
    SetTextAlign(dc_, align);
    TextOutW(dc_, x, y, t.c_str(), static_cast<int>(t.size()));
  }

  void fill(const RECT &r, COLORREF colour) const {
    // Each helper creates its GDI objects per call. It puts the previous selection back before
    // deleting them, so nothing is deleted while still selected.
    HBRUSH b = CreateSolidBrush(colour);
    FillRect(dc_, &r, b);
    DeleteObject(b);
  }

  void line(int x0, int y0, int x1, int y1, COLORREF colour, int width = 1) const {
    HPEN pen = CreatePen(PS_SOLID, width, colour);
    HGDIOBJ old = SelectObject(dc_, pen);
    MoveToEx(dc_, x0, y0, nullptr);
    LineTo(dc_, x1, y1);
    SelectObject(dc_, old);
    DeleteObject(pen);
  }

  void polyline(const std::vector<POINT> &points, COLORREF colour, int width) const {
    LOGBRUSH brush{BS_SOLID, colour, 0};
    // A geometric pen is used so that wide lines get round ends and joins.
    HPEN pen = ExtCreatePen(PS_GEOMETRIC | PS_SOLID | PS_ENDCAP_ROUND | PS_JOIN_ROUND,
                            static_cast<DWORD>(width), &brush, 0, nullptr);
    HGDIOBJ old = SelectObject(dc_, pen);
    Polyline(dc_, points.data(), static_cast<int>(points.size()));
    SelectObject(dc_, old);
    DeleteObject(pen);
  }

  void dot(int x, int y, int r, COLORREF colour) const {
    HBRUSH b = CreateSolidBrush(colour);
    HPEN pen = CreatePen(PS_SOLID, 1, colour);
    HGDIOBJ old_brush = SelectObject(dc_, b);
    HGDIOBJ old_pen = SelectObject(dc_, pen);
    // Ellipse leaves out its right and bottom edges, so the +1 gives a circle 2r+1 across, centred
    // on (x, y).
    Ellipse(dc_, x - r, y - r, x + r + 1, y + r + 1);
    SelectObject(dc_, old_brush);
    SelectObject(dc_, old_pen);
    DeleteObject(b);
    DeleteObject(pen);
  }

  void cross(int x, int y, int r, COLORREF colour) const {
    const int w = std::max(1, px(1.5));
    // LineTo leaves out its end pixel, so each end is pushed one pixel further to keep the
    // diagonals symmetric.
    line(x - r, y - r, x + r + 1, y + r + 1, colour, w);
    line(x - r, y + r, x + r + 1, y - r - 1, colour, w);
  }

  void draw(int width, int height) const;

 private:
  void draw_panel_frame(const RECT &panel, const Axis &x, const Axis &y, bool x_labels) const;
  void draw_legend(int right, int top, bool any_lost) const;

  HDC dc_;
  const PlotState &s_;
};

void Painter::draw_panel_frame(const RECT &panel, const Axis &x, const Axis &y, bool x_labels) const {
  const int decimals = decimals_for(y.step);
  // The half-step slack keeps the top tick even when repeated adding drifts past top. No grid line
  // is drawn at 0, where the axis runs. Labels are centred on the tick using the height of "0".
  for (double v = 0; v <= y.top + y.step / 2; v += y.step) {
    const int py = y.at(v);
    if (v > 0) line(panel.left, py, panel.right, py, kGrid);
    text(panel.left - px(6), py - extent(L"0").cy / 2, tick_label(v, decimals), kMuted, TA_RIGHT | TA_TOP);
  }
  const int x_decimals = decimals_for(x.step);
  for (double v = 0; v <= x.top + x.step / 2; v += x.step) {
    const int pxv = x.at(v);
    if (v > 0) line(pxv, panel.top, pxv, panel.bottom, kGrid);
    line(pxv, panel.bottom, pxv, panel.bottom + px(4), kAxis);
    // Both panels get tick marks, but only the lower one gets time labels.
    if (x_labels) text(pxv, panel.bottom + px(5), tick_label(v, x_decimals), kMuted, TA_CENTER | TA_TOP);
  }
  // The +1 takes in the corner pixel that LineTo would leave out.
  line(panel.left, panel.top, panel.left, panel.bottom + 1, kAxis);
  line(panel.left, panel.bottom, panel.right + 1, panel.bottom, kAxis);
}

void Painter::draw_legend(int right, int top, bool any_lost) const {
  struct Entry {
    const wchar_t *label;
    COLORREF colour;
    int kind;  // 0 line, 1 dot, 2 cross
  };
  std::vector<Entry> entries = {
      {L"Download", kDownloadColour, 0}, {L"Upload", kUploadColour, 0}, {L"Latency probe", kProbeColour, 1}};
  // The lost-probe entry shows only when some probe was lost.
  if (any_lost) entries.push_back({L"Lost probe", kLostColour, 2});
  const int swatch = px(18), gap = px(6), spacing = px(16);
  int total = 0;
  // The width is measured first so the legend can end at `right`. The spacing after the last entry
  // is then taken off.
  for (const Entry &e : entries) total += swatch + gap + extent(e.label).cx + spacing;
  total -= spacing;
  // Swatches are centred on a line of text.
  const int cy = top + extent(L"Ag").cy / 2;
  int x = right - total;
  for (const Entry &e : entries) {
    if (e.kind == 0) {
      polyline({{x, cy}, {x + swatch, cy}}, e.colour, std::max(1, px(2)));
    } else if (e.kind == 1) {
      dot(x + swatch / 2, cy, std::max(2, px(3)), e.colour);
    } else {
      cross(x + swatch / 2, cy, std::max(2, px(3)), e.colour);
    }
    x += swatch + gap;
    text(x, top, e.label, kInk);
    x += extent(e.label).cx + spacing;
  }
}

void Painter::draw(int width, int height) const {
  const RECT all{0, 0, width, height};
  fill(all, RGB(255, 255, 255));
  HBRUSH frame = CreateSolidBrush(kFrame);
  FrameRect(dc_, &all, frame);
  DeleteObject(frame);
  SetBkMode(dc_, TRANSPARENT);
  SelectObject(dc_, s_.font);
  const int lh = extent(L"Ag").cy;

  const RunModel empty;
  // A null model draws like an empty run, so the axes show before any data arrives.
  const RunModel &m = s_.model != nullptr ? *s_.model : empty;

  // The ranges: time from 0 to the newest event, throughput to its highest interval, latency to its
  // highest probe; an empty run gets placeholder ranges so that the axes are there before it starts.
  double t_max = std::max(1.0, m.last_time);
  // Time covers at least 1 s and every band's end.
  for (const Band &b : m.bands) t_max = std::max(t_max, b.end);
  double rate_max = 0, ms_max = 0;
  bool any_lost = false;
  for (const RateLine &l : m.lines)
    for (const RatePoint &p : l.points) rate_max = std::max(rate_max, p.mbps);
  // Lost probes have no latency, so they only switch on the legend entry.
  for (const Probe &p : m.probes) {
    if (p.lost)
      any_lost = true;
    else
      ms_max = std::max(ms_max, p.ms);
  }
  // At 1000 Mbit/s and above, values are divided by 1000. Example: a peak of 1850 gives an axis
  // max of 1.9425 in 5 parts: step 0.5, top 2.0.
  const bool gbit = rate_max >= 1000;
  const double rate_unit = gbit ? 1000 : 1;
  // The placeholders come after the unit choice, so an empty run stays in Mbit/s.
  if (rate_max <= 0) rate_max = 100;
  if (ms_max <= 0) ms_max = 10;

  Axis x = axis_to(t_max, 8);
  // The 5% headroom keeps the highest point off the panel's top edge.
  Axis rate = axis_to(rate_max / rate_unit * 1.05, 5);
  Axis latency = axis_to(ms_max * 1.05, 3);

  // The left margin fits the widest tick label of either panel.
  int label_width = 0;
  // Uses the same decimals as draw_panel_frame, so the measured width matches the labels drawn
  // later.
  for (const Axis *a : {&rate, &latency}) {
    const int d = decimals_for(a->step);
    for (double v = 0; v <= a->top + a->step / 2; v += a->step)
      label_width = std::max(label_width, static_cast<int>(extent(tick_label(v, d)).cx));
  }
  // From the top: the title row (title, legend), a strip for the tests' names, the throughput panel;
  // the latency panel's title, that panel; the time axis's labels and title. A tick label reaches half a
  // line above its panel's top, which the title above it clears.
  const int pad = px(12);
  const int left = pad + label_width + px(8);
  const int right = width - pad - px(8);
  const int names_top = pad + lh + px(4);
  const int top1 = names_top + lh + px(4);
  const int bottom2 = height - pad - 2 * lh - px(8);
  // Room for the half-line tick overshoot, the latency title's line and padding.
  const int title_gap = lh / 2 + lh + px(14);
  const int span = bottom2 - top1 - title_gap;
  // Returns with only the background and frame drawn.
  if (right - left < px(80) || span < px(60)) return;  // too small to say anything
  // The throughput panel takes three fifths of the shared height.
  const RECT panel1{left, top1, right, top1 + span * 3 / 5};
  const RECT panel2{left, panel1.bottom + title_gap, right, bottom2};
  x.from = left;
  x.to = right;
  // Pixel y grows downward, so each value axis runs from the panel's bottom up to its top.
  rate.from = panel1.bottom;
  rate.to = panel1.top;
  latency.from = panel2.bottom;
  latency.to = panel2.top;

  // Each test's stretch, shaded in both panels and named at the top of the upper one.
  for (const Band &b : m.bands) {
    // Kept at least one pixel wide, so a very short test is still visible.
    const int x0 = x.at(b.start), x1 = std::max(x.at(b.end), x0 + 1);
    fill({x0, panel1.top, x1, panel1.bottom}, band_colour(b.test));
    fill({x0, panel2.top, x1, panel2.bottom}, band_colour(b.test));
    const std::wstring name = widen(b.test == "bidirectional" ? "both ways" : b.test);
    // A name is drawn only if it fits inside its stretch with px(8) to spare.
    if (extent(name).cx + px(8) <= x1 - x0) text((x0 + x1) / 2, names_top, name, kMuted, TA_CENTER | TA_TOP);
  }
  draw_panel_frame(panel1, x, rate, false);
  draw_panel_frame(panel2, x, latency, true);

  // Titles use the bold font. The regular font is put back before the legend, whose widths were
  // measured in it.
  SelectObject(dc_, s_.bold);
  text(left - label_width - px(8), pad, gbit ? L"Throughput (Gbit/s)" : L"Throughput (Mbit/s)", kInk);
  // Placed a line above the latency panel's top label, which overhangs the panel by half a line.
  text(left - label_width - px(8), panel2.top - lh / 2 - px(4) - lh, L"Latency (ms)", kInk);
  text((left + right) / 2, bottom2 + lh + px(8), L"Time (s)", kInk, TA_CENTER | TA_TOP);
  SelectObject(dc_, s_.font);
  draw_legend(right, pad, any_lost);

  // The hint shows only with no stretches and no run in progress.
  if (m.bands.empty() && !s_.running) {
    text((panel1.left + panel1.right) / 2, (panel1.top + panel1.bottom) / 2 - lh / 2,
         L"Enter a server and press Start to measure", kMuted, TA_CENTER | TA_TOP);
  }

  // The data, kept inside its panel.
  SaveDC(dc_);
  // Starting one pixel in keeps the axis line from being drawn over. The +1 lets lines reach the
  // right edge.
  IntersectClipRect(dc_, panel1.left + 1, panel1.top, panel1.right + 1, panel1.bottom);
  for (const RateLine &l : m.lines) {
    std::vector<POINT> points;
    for (const RatePoint &p : l.points) points.push_back({x.at(p.time), rate.at(p.mbps / rate_unit)});
    const COLORREF colour = l.direction == kDownload ? kDownloadColour : kUploadColour;
    // A lone point becomes a dot, since a polyline needs two points.
    if (points.size() == 1) {
      dot(points[0].x, points[0].y, std::max(2, px(2)), colour);
    } else {
      polyline(points, colour, std::max(1, px(2)));
    }
  }
  // Pops the clip, so the latency panel's own clip does not intersect it.
  RestoreDC(dc_, -1);
  SaveDC(dc_);
  // Lost probes are crossed along the panel's top edge. The clip reaches px(4) above and to the
  // right so crosses and edge dots are not cut off.
  IntersectClipRect(dc_, panel2.left + 1, panel2.top - px(4), panel2.right + px(4), panel2.bottom);
  for (const Probe &p : m.probes) {
    if (p.lost) {
      cross(x.at(p.time), panel2.top + px(4), std::max(2, px(3)), kLostColour);
    } else {
      dot(x.at(p.time), latency.at(p.ms), std::max(2, px(2.5)), kProbeColour);
    }
  }
  RestoreDC(dc_, -1);
}

LRESULT CALLBACK plot_proc(HWND w, UINT msg, WPARAM wp, LPARAM lp) {
  switch (msg) {
    case WM_NCCREATE:
      // Set before any later message reads it. The break lets DefWindowProcW still answer this
      // message.
      SetWindowLongPtrW(w, GWLP_USERDATA, reinterpret_cast<LONG_PTR>(new PlotState));
      break;
    case WM_NCDESTROY:
      // Cleared after deletion, so late calls to state_of see null rather than freed memory.
      delete state_of(w);
      SetWindowLongPtrW(w, GWLP_USERDATA, 0);
      break;
    case WM_ERASEBKGND:
      return 1;  // WM_PAINT covers every pixel
    case WM_SIZE:
      // Layout depends on the size, so the whole client area is repainted, with no erase.
      InvalidateRect(w, nullptr, FALSE);
      return 0;
    case WM_PAINT: {
      PAINTSTRUCT ps;
      HDC dc = BeginPaint(w, &ps);
      RECT rc;
      GetClientRect(w, &rc);
      const PlotState *s = state_of(w);
      if (s != nullptr && rc.right > 0 && rc.bottom > 0) {
        // Drawn whole into a bitmap, then copied in one go: no half-drawn frame is ever on screen.
        HDC mem = CreateCompatibleDC(dc);
        // Compatible with the window's DC, not the memory DC, so the bitmap has the screen's
        // colour format.
        HBITMAP bitmap = CreateCompatibleBitmap(dc, rc.right, rc.bottom);
        HGDIOBJ old_bitmap = SelectObject(mem, bitmap);
        // Selecting a stock font saves the DC's original font, which is put back before DeleteDC.
        HGDIOBJ old_font = SelectObject(mem, GetStockObject(DEFAULT_GUI_FONT));
        Painter(mem, *s).draw(rc.right, rc.bottom);
        BitBlt(dc, 0, 0, rc.right, rc.bottom, mem, 0, 0, SRCCOPY);
        SelectObject(mem, old_font);
        SelectObject(mem, old_bitmap);
        DeleteObject(bitmap);
        DeleteDC(mem);
      }
      EndPaint(w, &ps);
      return 0;
    }
    default:
      break;
  }
  return DefWindowProcW(w, msg, wp, lp);
}

}  // namespace

bool register_plot_class(HINSTANCE instance) {
  WNDCLASSEXW wc{};
  wc.cbSize = sizeof wc;
  wc.lpfnWndProc = plot_proc;
  wc.hInstance = instance;
  wc.hCursor = LoadCursorW(nullptr, MAKEINTRESOURCEW(32512));  // IDC_ARROW
  wc.lpszClassName = kClassName;
  // Registering twice counts as success.
  return RegisterClassExW(&wc) != 0 || GetLastError() == ERROR_CLASS_ALREADY_EXISTS;
}

HWND create_plot(HWND parent, HINSTANCE instance, int id) {
  // The window starts at zero size, and WM_PAINT draws nothing while the client area is empty.
  return CreateWindowExW(0, kClassName, L"", WS_CHILD | WS_VISIBLE, 0, 0, 0, 0, parent,
                         reinterpret_cast<HMENU>(static_cast<INT_PTR>(id)), instance, nullptr);
}

// Only the pointer is stored, so the model must stay alive until it is replaced or the window is
// destroyed.
void plot_set_model(HWND plot, const RunModel *model, bool running) {
  PlotState *s = state_of(plot);
  if (s == nullptr) return;
  s->model = model;
  s->running = running;
  InvalidateRect(plot, nullptr, FALSE);
}

// Only the handles are stored; the caller keeps the fonts alive and deletes them.
void plot_set_fonts(HWND plot, HFONT font, HFONT bold, UINT dpi) {
  PlotState *s = state_of(plot);
  if (s == nullptr) return;
  s->font = font;
  s->bold = bold;
  s->dpi = dpi;
  InvalidateRect(plot, nullptr, FALSE);
}

}  // namespace gui
