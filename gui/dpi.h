// Per-monitor DPI. The manifest makes the process per-monitor aware (v2 where Windows has it); the calls
// that tell a window's DPI came with Windows 10 1607, so they are looked up at run time and the program
// falls back to the system's DPI on older Windows.
#ifndef KESTRUM_GUI_DPI_H
#define KESTRUM_GUI_DPI_H

#include <windows.h>

namespace gui {

UINT dpi_of(HWND window);
// The message font (what dialogs use) at `dpi`, in a fresh font the caller deletes; bold when asked.
HFONT message_font(UINT dpi, bool bold);
// Window size for a client area of width x height at `dpi`.
SIZE window_size_for(int width, int height, DWORD style, DWORD ex_style, UINT dpi);

inline int scale(int n, UINT dpi) { return MulDiv(n, static_cast<int>(dpi), 96); }

}  // namespace gui

#endif
