/*
 * Entry point: AfxWinMain runs the application and returns the exit code.
 */
#include "App.h"

int WINAPI WinMain(HINSTANCE instance, HINSTANCE, LPSTR, int)
{
    return AfxWinMain(instance);
}
