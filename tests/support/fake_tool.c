/* A stand-in for the external programs, the same on every platform (a script
 * named .exe does not run on Windows). The first argument chooses:
 *   args A B ...         each argument on a line of its own on stdout
 *   fail N TEXT          TEXT on stderr, exit status N
 *   hang                 sleeps until killed
 *   cwd                  the working directory on stdout
 */
#include <stdio.h>
#include <stdlib.h>
#include <string.h>

#ifdef _WIN32
#include <fcntl.h>
#include <io.h>
#include <windows.h>
#else
#include <unistd.h>
#endif

int main(int argc, char** argv) {
#ifdef _WIN32
  _setmode(_fileno(stdout), _O_BINARY);
  _setmode(_fileno(stderr), _O_BINARY);
  /* The narrow argv is in the ANSI code page; the wide one spells every argument. */
  int n = 0;
  wchar_t** wargv = CommandLineToArgvW(GetCommandLineW(), &n);
#endif
  if (argc < 2) return 64;
  if (strcmp(argv[1], "args") == 0) {
#ifdef _WIN32
    for (int i = 2; i < n; ++i) {
      char buf[4096];
      int len = WideCharToMultiByte(CP_UTF8, 0, wargv[i], -1, buf, sizeof buf, NULL, NULL);
      if (len > 0) fwrite(buf, 1, (size_t)len - 1, stdout);
      fputc('\n', stdout);
    }
#else
    for (int i = 2; i < argc; ++i) printf("%s\n", argv[i]);
#endif
    return 0;
  }
  if (strcmp(argv[1], "fail") == 0 && argc == 4) {
    fputs(argv[3], stderr);
    return atoi(argv[2]);
  }
  if (strcmp(argv[1], "hang") == 0) {
    for (;;) {
#ifdef _WIN32
      Sleep(1000);
#else
      sleep(1);
#endif
    }
  }
  if (strcmp(argv[1], "cwd") == 0) {
#ifdef _WIN32
    wchar_t w[1024];
    char buf[4096];
    DWORD len = GetCurrentDirectoryW(1024, w);
    int m = WideCharToMultiByte(CP_UTF8, 0, w, (int)len, buf, sizeof buf, NULL, NULL);
    fwrite(buf, 1, (size_t)m, stdout);
#else
    char buf[4096];
    if (getcwd(buf, sizeof buf)) fputs(buf, stdout);
#endif
    return 0;
  }
  return 64;
}
