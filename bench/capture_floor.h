// The floor of a screenshot under Wine (capture_floor.cpp).
#pragma once
#include <windows.h>

// BitBlt of the desktop (or of its top left width x height, when given) into a
// 24-bit DIB section, then the report's JPEG encode of its rows into path.
// False when the section or the file could not be made.
bool FloorCapture(const char* path, int width = 0, int height = 0);
