/* Drovle, demo build for Windows: a window of its own so the launcher's
   hand-over shows. Built with mingw-w64 by scripts/run.sh. */
#include <windows.h>

int WINAPI WinMain(HINSTANCE instance, HINSTANCE previous, LPSTR command, int show) {
    (void)instance;
    (void)previous;
    (void)command;
    (void)show;
    wchar_t folder[MAX_PATH];
    wchar_t text[MAX_PATH + 128];
    GetCurrentDirectoryW(MAX_PATH, folder);
    wsprintfW(text, L"Demo iniciada por el launcher de Quellvar.\nCarpeta: %s", folder);
    MessageBoxW(NULL, text, L"Drovle (demo)", MB_OK | MB_ICONINFORMATION);
    return 0;
}
