#include "dpi.h"

namespace gui {
namespace {

using GetDpiForWindowFn = UINT(WINAPI *)(HWND);
using SystemParametersInfoForDpiFn = BOOL(WINAPI *)(UINT, UINT, PVOID, UINT, UINT);
using AdjustWindowRectExForDpiFn = BOOL(WINAPI *)(LPRECT, DWORD, BOOL, DWORD, UINT);

// A function of user32 that older Windows may lack; null there.
template <typename Fn>
Fn user32(const char *name) {
  HMODULE user = GetModuleHandleW(L"user32.dll");
  if (user == nullptr) return nullptr;
  // GetProcAddress gives a generic function pointer; the cast through void * is how its type is restored.
  return reinterpret_cast<Fn>(reinterpret_cast<void *>(GetProcAddress(user, name)));
}

UINT system_dpi() {
  HDC screen = GetDC(nullptr);
  const int dpi = screen != nullptr ? GetDeviceCaps(screen, LOGPIXELSY) : 96;
  if (screen != nullptr) ReleaseDC(nullptr, screen);
  return dpi > 0 ? static_cast<UINT>(dpi) : 96;
}

}  // namespace

UINT dpi_of(HWND window) {
  static const GetDpiForWindowFn get = user32<GetDpiForWindowFn>("GetDpiForWindow");
  if (get != nullptr && window != nullptr) {
    const UINT dpi = get(window);
    if (dpi > 0) return dpi;
  }
  return system_dpi();
}

HFONT message_font(UINT dpi, bool bold) {
  static const SystemParametersInfoForDpiFn for_dpi =
      user32<SystemParametersInfoForDpiFn>("SystemParametersInfoForDpi");
  NONCLIENTMETRICSW metrics{};
  metrics.cbSize = sizeof metrics;
  LOGFONTW font{};
  if (for_dpi != nullptr && for_dpi(SPI_GETNONCLIENTMETRICS, sizeof metrics, &metrics, 0, dpi)) {
    font = metrics.lfMessageFont;
  } else if (SystemParametersInfoW(SPI_GETNONCLIENTMETRICS, sizeof metrics, &metrics, 0)) {
    // The system's metrics are at the system's DPI.
    font = metrics.lfMessageFont;
    font.lfHeight = MulDiv(font.lfHeight, static_cast<int>(dpi), static_cast<int>(system_dpi()));
  } else {
    font.lfHeight = -MulDiv(9, static_cast<int>(dpi), 72);
    lstrcpyW(font.lfFaceName, L"Segoe UI");
  }
  // The message font is 9 points on Windows 10 and 11; a plot read at arm's length wants no less.
  const LONG nine_points = -MulDiv(9, static_cast<int>(dpi), 72);
  if (font.lfHeight > nine_points) font.lfHeight = nine_points;
  font.lfQuality = CLEARTYPE_QUALITY;
  if (bold) font.lfWeight = FW_BOLD;
  return CreateFontIndirectW(&font);
}

SIZE window_size_for(int width, int height, DWORD style, DWORD ex_style, UINT dpi) {
  static const AdjustWindowRectExForDpiFn adjust =
      user32<AdjustWindowRectExForDpiFn>("AdjustWindowRectExForDpi");
  RECT r{0, 0, scale(width, dpi), scale(height, dpi)};
  if (adjust == nullptr || !adjust(&r, style, FALSE, ex_style, dpi))
    AdjustWindowRectEx(&r, style, FALSE, ex_style);
  return SIZE{r.right - r.left, r.bottom - r.top};
}

}  // namespace gui
