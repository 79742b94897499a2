/* A stand-in for the external programs, the same on every platform (a script
 * named .exe does not run on Windows). The first argument chooses:
 *   args A B ...         each argument on a line of its own on stdout
 *   fail N TEXT          TEXT on stderr, exit status N
 *   hang                 sleeps until killed
 *   cwd                  the working directory on stdout
 * Any other first argument makes it a fake compressor, copied into a tool
 * folder as NAME.exe: its own name says which arguments are its input and
 * output, as for the real program, and the file "settings" beside it says what
 * it does, one KEY=VALUE a line:
 *   RESULT_SIZE   bytes of the result: the input's first bytes and the end its
 *                 format must have (below 12: the input's first bytes only, a
 *                 truncated file)
 *   FAIL_STATUS   when not 0: FAIL_TEXT on stderr and this exit status
 *   SLEEP         seconds to take first (fractions allowed)
 * It appends "NAME ARGS" to "calls" and the number of fake programs running at
 * that moment (files in "running") to "concurrency" in the same folder.
 * advpng and advdef do nothing and succeed.
 */
#include <stdio.h>
#include <stdlib.h>
#include <string.h>

#ifdef _WIN32
#include <fcntl.h>
#include <io.h>
#include <windows.h>
#else
#include <dirent.h>
#include <sys/stat.h>
#include <time.h>
#include <unistd.h>
#endif

static void sleepSeconds(double s) {
#ifdef _WIN32
  Sleep((DWORD)(s * 1000));
#else
  struct timespec ts;
  ts.tv_sec = (time_t)s;
  ts.tv_nsec = (long)((s - (double)ts.tv_sec) * 1e9);
  while (nanosleep(&ts, &ts) != 0) {
  }
#endif
}

/* Arguments as UTF-8 (on Windows the narrow argv is in the ANSI code page). */
static char** utf8Args(int argc, char** argv) {
#ifdef _WIN32
  int n = 0;
  wchar_t** w = CommandLineToArgvW(GetCommandLineW(), &n);
  char** out = calloc((size_t)n + 1, sizeof *out);
  for (int i = 0; i < n; ++i) {
    int len = WideCharToMultiByte(CP_UTF8, 0, w[i], -1, NULL, 0, NULL, NULL);
    out[i] = malloc((size_t)len);
    WideCharToMultiByte(CP_UTF8, 0, w[i], -1, out[i], len, NULL, NULL);
  }
  (void)argc;
  (void)argv;
  return out;
#else
  (void)argc;
  return argv;
#endif
}

static FILE* openFile(const char* utf8, const char* mode) {
#ifdef _WIN32
  wchar_t w[4096], m[8];
  MultiByteToWideChar(CP_UTF8, 0, utf8, -1, w, 4096);
  MultiByteToWideChar(CP_UTF8, 0, mode, -1, m, 8);
  return _wfopen(w, m);
#else
  return fopen(utf8, mode);
#endif
}

static int renameOver(const char* from, const char* to) {
#ifdef _WIN32
  wchar_t a[4096], b[4096];
  MultiByteToWideChar(CP_UTF8, 0, from, -1, a, 4096);
  MultiByteToWideChar(CP_UTF8, 0, to, -1, b, 4096);
  return MoveFileExW(a, b, MOVEFILE_REPLACE_EXISTING) ? 0 : -1;
#else
  return rename(from, to);
#endif
}

/* This program's folder (with a trailing separator) and its name without ".exe". */
static void selfName(const char* argv0, char* dir, size_t dirSize, char* name, size_t nameSize) {
  char self[2048];
#ifdef _WIN32
  wchar_t w[2048];
  DWORD n = GetModuleFileNameW(NULL, w, 2047);
  w[n] = 0;
  WideCharToMultiByte(CP_UTF8, 0, w, -1, self, sizeof self, NULL, NULL);
#else
  snprintf(self, sizeof self, "%s", argv0);
#endif
  (void)argv0;
  char* slash = strrchr(self, '/');
  char* back = strrchr(self, '\\');
  if (back && (!slash || back > slash)) slash = back;
  const char* base = slash ? slash + 1 : self;
  snprintf(name, nameSize, "%s", base);
  char* dot = strrchr(name, '.');
  if (dot && strcmp(dot, ".exe") == 0) *dot = 0;
  if (slash) slash[1] = 0;
  else self[0] = 0;
  snprintf(dir, dirSize, "%s", self);
}

static int countRunning(const char* running) {
  int n = 0;
#ifdef _WIN32
  char pattern[4096];
  wchar_t w[4096];
  snprintf(pattern, sizeof pattern, "%s\\*", running);
  MultiByteToWideChar(CP_UTF8, 0, pattern, -1, w, 4096);
  WIN32_FIND_DATAW fd;
  HANDLE h = FindFirstFileW(w, &fd);
  if (h == INVALID_HANDLE_VALUE) return 0;
  do {
    if (!(fd.dwFileAttributes & FILE_ATTRIBUTE_DIRECTORY)) ++n;
  } while (FindNextFileW(h, &fd));
  FindClose(h);
#else
  DIR* d = opendir(running);
  if (!d) return 0;
  struct dirent* e;
  while ((e = readdir(d)) != NULL) {
    if (e->d_name[0] != '.') ++n;
  }
  closedir(d);
#endif
  return n;
}

static void appendLine(const char* path, const char* text) {
  FILE* f = openFile(path, "ab");
  if (!f) return;
  fputs(text, f);
  fputc('\n', f);
  fclose(f);
}

/* Writes the fake result of `format` made from `input` to `out`; 0 on success. */
static int emit(const char* format, const char* input, long size, FILE* out) {
  FILE* in = openFile(input, "rb");
  if (!in) return -1;
  static const char pngEnd[] = "\0\0\0\0IEND\xae\x42\x60\x82";
  const char* tail = "";
  long tailSize = 0;
  if (size >= 12) {
    if (strcmp(format, "png") == 0) tail = pngEnd, tailSize = 12;
    if (strcmp(format, "jpg") == 0) tail = "\xff\xd9", tailSize = 2;
    if (strcmp(format, "gif") == 0) tail = ";", tailSize = 1;
    if (strcmp(format, "webp") == 0) {
      unsigned long n = (unsigned long)size - 8;
      unsigned char head[12] = {'R', 'I', 'F', 'F', (unsigned char)n, (unsigned char)(n >> 8),
                                (unsigned char)(n >> 16), (unsigned char)(n >> 24), 'W', 'E', 'B', 'P'};
      fwrite(head, 1, 12, out);
      size -= 12;
    }
  }
  long body = size - tailSize;
  for (long i = 0; i < body; ++i) {
    int c = fgetc(in);
    if (c == EOF) break;
    fputc(c, out);
  }
  fwrite(tail, 1, (size_t)tailSize, out);
  fclose(in);
  return 0;
}

/* Writes the result to `out` through "OUT.tmp" and a rename, as the real programs do. */
static int emitTo(const char* format, const char* input, long size, const char* out) {
  char tmp[4096];
  snprintf(tmp, sizeof tmp, "%s.tmp", out);
  FILE* f = openFile(tmp, "wb");
  if (!f) return 1;
  int err = emit(format, input, size, f);
  if (fclose(f) != 0 || err != 0) return 1;
  return renameOver(tmp, out) == 0 ? 0 : 1;
}

static int fakeCompressor(int argc, char** argv) {
  char dir[2048], name[2048], path[4096];
  selfName(argv[0], dir, sizeof dir, name, sizeof name);
  if (strcmp(name, "advpng") == 0 || strcmp(name, "advdef") == 0) return 0;

  long resultSize = 20, failStatus = 0;
  double sleep = 0;
  char failText[1200] = "";
  snprintf(path, sizeof path, "%ssettings", dir);
  FILE* s = openFile(path, "rb");
  if (s) {
    char line[1200];
    while (fgets(line, sizeof line, s)) {
      line[strcspn(line, "\r\n")] = 0;
      if (strncmp(line, "RESULT_SIZE=", 12) == 0) resultSize = atol(line + 12);
      if (strncmp(line, "FAIL_STATUS=", 12) == 0) failStatus = atol(line + 12);
      if (strncmp(line, "SLEEP=", 6) == 0) sleep = atof(line + 6);
      if (strncmp(line, "FAIL_TEXT=", 10) == 0) snprintf(failText, sizeof failText, "%s", line + 10);
    }
    fclose(s);
  }

  char running[2100], mine[2200], text[8192];
  snprintf(running, sizeof running, "%srunning", dir);
#ifdef _WIN32
  wchar_t w[4096];
  MultiByteToWideChar(CP_UTF8, 0, running, -1, w, 4096);
  CreateDirectoryW(w, NULL);
  snprintf(mine, sizeof mine, "%s\\%lu", running, (unsigned long)GetCurrentProcessId());
#else
  mkdir(running, 0755);
  snprintf(mine, sizeof mine, "%s/%ld", running, (long)getpid());
#endif
  FILE* m = openFile(mine, "wb");
  if (m) fclose(m);
  snprintf(text, sizeof text, "%d", countRunning(running));
  snprintf(path, sizeof path, "%sconcurrency", dir);
  appendLine(path, text);
  size_t used = (size_t)snprintf(text, sizeof text, "%s.exe", name);
  for (int i = 1; i < argc && used < sizeof text; ++i) used += (size_t)snprintf(text + used, sizeof text - used, " %s", argv[i]);
  snprintf(path, sizeof path, "%scalls", dir);
  appendLine(path, text);

  sleepSeconds(sleep);
#ifdef _WIN32
  MultiByteToWideChar(CP_UTF8, 0, mine, -1, w, 4096);
  DeleteFileW(w);
#else
  unlink(mine);
#endif
  if (failStatus != 0) {
    fprintf(stderr, "%s\n", failText);
    return (int)failStatus;
  }

  if (strcmp(name, "pngquant-mod") == 0 && argc > 2 && strncmp(argv[2], "--output=", 9) == 0) {
    return emitTo("png", argv[1], resultSize, argv[2] + 9);
  }
  if (strcmp(name, "cjpeg-mod") == 0) return emit("jpg", argv[argc - 1], resultSize, stdout) == 0 ? 0 : 1;
  if (strcmp(name, "gifsicle") == 0 && argc > 5) return emitTo("gif", argv[5], resultSize, argv[4]);
  if (strcmp(name, "cwebp") == 0 || strcmp(name, "gif2webp") == 0) {
    for (int i = 1; i + 3 < argc; ++i) {
      if (strcmp(argv[i], "-o") == 0) {
        FILE* out = openFile(argv[i + 1], "wb");
        if (!out) return 1;
        int err = emit("webp", argv[i + 3], resultSize, out);
        return fclose(out) == 0 && err == 0 ? 0 : 1;
      }
    }
  }
  fprintf(stderr, "fake tool: no fake for %s\n", name);
  return 64;
}

int main(int argc, char** argv) {
#ifdef _WIN32
  _setmode(_fileno(stdout), _O_BINARY);
  _setmode(_fileno(stderr), _O_BINARY);
#endif
  argv = utf8Args(argc, argv);
  if (argc < 2) return 64;
  if (strcmp(argv[1], "args") == 0) {
    for (int i = 2; i < argc; ++i) printf("%s\n", argv[i]);
    return 0;
  }
  if (strcmp(argv[1], "fail") == 0 && argc == 4) {
    fputs(argv[3], stderr);
    return atoi(argv[2]);
  }
  if (strcmp(argv[1], "hang") == 0) {
    for (;;) sleepSeconds(1);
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
  return fakeCompressor(argc, argv);
}
