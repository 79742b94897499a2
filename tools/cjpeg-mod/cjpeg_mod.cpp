// cjpeg-mod: decodes a JPEG and encodes it again with a coarser quantisation
// table (coefficients chosen by rate-distortion optimisation), optimised
// Huffman tables and the smallest progressive scans found, keeping the image's
// metadata segments. The new JPEG goes to standard output; standard error
// stays empty unless something is wrong (including warnings about corrupt
// input, so that a damaged photo is not rewritten).
//
//   cjpeg-mod [-optimize] [-quality N] [-sample HxV] [-quant-table N] INPUT
//
// Exit status: 0 success, 1 the image could not be converted, 2 usage error.

#include <cerrno>
#include <cstdio>
#include <cstdlib>
#include <cstring>
#include <new>
#include <string>
#include <vector>

#include "transcode.h"

#ifdef _WIN32
#include <fcntl.h>
#include <io.h>
#include <windows.h>
#include <shellapi.h>
#endif

namespace {

constexpr const char* kUsage =
    "usage: cjpeg-mod [-optimize] [-quality N] [-sample HxV] [-quant-table N] INPUT\n"
    "  -optimize        optimise the Huffman tables (always done for progressive output)\n"
    "  -quality N       1..100 (default 75)\n"
    "  -sample HxV      luminance sampling factors, 1..4 each (default 2x2)\n"
    "  -quant-table N   0 = the standard tables, 3 = the table built for photos (default 0)\n";

struct Options {
  bool optimize = false;
  int quality = 75;
  int hSamp = 2;
  int vSamp = 2;
  int quantTable = 0;
  const char* input = nullptr;
  int inputIndex = 0;  // its place in argv
};

int usageError(const char* what, const char* arg) {
  std::fprintf(stderr, "cjpeg-mod: %s%s%s\n%s", what, arg ? ": " : "", arg ? arg : "", kUsage);
  return 2;
}

bool parseInt(const char* s, int lo, int hi, int* out) {
  if (s == nullptr || *s == '\0') return false;
  char* end = nullptr;
  errno = 0;
  long v = std::strtol(s, &end, 10);
  if (errno != 0 || *end != '\0' || v < lo || v > hi) return false;
  *out = static_cast<int>(v);
  return true;
}

bool parseSampling(const char* s, int* h, int* v) {
  if (s == nullptr) return false;
  const char* x = std::strchr(s, 'x');
  if (x == nullptr) x = std::strchr(s, 'X');
  if (x == nullptr || x - s != 1 || std::strlen(x + 1) != 1) return false;
  char hs[2] = {s[0], '\0'};
  return parseInt(hs, 1, 4, h) && parseInt(x + 1, 1, 4, v);
}

// Returns 0 when the arguments are good, otherwise the exit status after the usage error.
int parseArgs(int argc, char** argv, Options* o) {
  for (int i = 1; i < argc; ++i) {
    const char* a = argv[i];
    if (a[0] != '-') {
      if (o->input != nullptr) return usageError("only one input file may be given", a);
      o->input = a;
      o->inputIndex = i;
      continue;
    }
    const char* value = i + 1 < argc ? argv[i + 1] : nullptr;
    if (std::strcmp(a, "-optimize") == 0) {
      o->optimize = true;
    } else if (std::strcmp(a, "-quality") == 0) {
      if (!parseInt(value, 1, 100, &o->quality)) return usageError("-quality needs a number from 1 to 100", value);
      ++i;
    } else if (std::strcmp(a, "-sample") == 0) {
      if (!parseSampling(value, &o->hSamp, &o->vSamp)) return usageError("-sample needs HxV with 1..4", value);
      ++i;
    } else if (std::strcmp(a, "-quant-table") == 0) {
      if (!parseInt(value, 0, 8, &o->quantTable) || (o->quantTable != 0 && o->quantTable != 3)) {
        return usageError("-quant-table supports 0 and 3", value);
      }
      ++i;
    } else {
      return usageError("unknown switch", a);
    }
  }
  if (o->input == nullptr) return usageError("no input file", nullptr);
  return 0;
}

// Opens the input for reading. On Windows the narrow argv is in the ANSI code
// page, which cannot spell every file name: the input is taken again from the
// wide command line, at the same place.
std::FILE* openInput(const Options& o) {
#ifdef _WIN32
  int n = 0;
  wchar_t** wargv = ::CommandLineToArgvW(::GetCommandLineW(), &n);
  std::FILE* f = wargv != nullptr && o.inputIndex < n ? ::_wfopen(wargv[o.inputIndex], L"rb") : std::fopen(o.input, "rb");
  if (wargv != nullptr) ::LocalFree(wargv);
  return f;
#else
  return std::fopen(o.input, "rb");
#endif
}

}  // namespace

int main(int argc, char** argv) {
#ifdef _WIN32
  // The JPEG goes to standard output byte for byte, never as text.
  ::_setmode(::_fileno(stdout), _O_BINARY);
  ::_setmode(::_fileno(stderr), _O_BINARY);
#endif
  Options o;
  if (int rc = parseArgs(argc, argv, &o); rc != 0) return rc;

  std::FILE* in = openInput(o);
  if (in == nullptr) {
    std::fprintf(stderr, "cjpeg-mod: can't open %s: %s\n", o.input, std::strerror(errno));
    return 1;
  }

  cjpeg::Settings settings;
  settings.quality = o.quality;
  settings.quantTable = o.quantTable;
  settings.hSamp = o.hSamp;
  settings.vSamp = o.vSamp;
  std::vector<uint8_t> out;
  std::string error;
  bool ok = false;
  try {
    ok = cjpeg::Transcode(in, settings, &out, &error);
  } catch (const std::bad_alloc&) {
    error = "not enough memory for this picture";
  }
  std::fclose(in);

  int rc = 0;
  if (!ok) {
    std::fprintf(stderr, "cjpeg-mod: %s: %s\n", o.input, error.c_str());
    rc = 1;
  } else if (std::fwrite(out.data(), 1, out.size(), stdout) != out.size() || std::fflush(stdout) != 0) {
    std::fprintf(stderr, "cjpeg-mod: writing standard output: %s\n", std::strerror(errno));
    rc = 1;
  }
  return rc;
}
