/* Starts Wine's helper processes (services, the desktop and tray host) at the
   start of a test run, so that no test's output pipe is inherited by them. */
#include <windows.h>

int main(void)
{
    return GetDesktopWindow() ? 0 : 1;
}
