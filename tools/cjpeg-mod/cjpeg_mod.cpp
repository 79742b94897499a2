// cjpeg-mod: decodes a JPEG and encodes it again with a coarser quantisation
// table, optimised Huffman tables and progressive scans, keeping the image's
// metadata segments. The new JPEG goes to standard output; standard error
// stays empty unless something is wrong (including warnings about corrupt
// input, so that a damaged photo is not rewritten).
//
//   cjpeg-mod [-optimize] [-quality N] [-sample HxV] [-quant-table N] INPUT
//
// Exit status: 0 success, 1 the image could not be converted, 2 usage error.

#include <cerrno>
#include <csetjmp>
#include <cstdio>
#include <cstdlib>
#include <cstring>

#include <jpeglib.h>

#ifdef _WIN32
#include <fcntl.h>
#include <io.h>
#include <windows.h>
#include <shellapi.h>
#endif

namespace {

// Quantisation table 3 (the same for luminance and chrominance), natural
// order, as the quality-50 base that the quality setting scales.
constexpr unsigned int kTable3[DCTSIZE2] = {
    16, 16, 16,  18,  25,  37,  56,  85,   //
    16, 17, 20,  27,  34,  40,  53,  75,   //
    16, 20, 24,  31,  43,  62,  91,  135,  //
    18, 27, 31,  40,  53,  74,  106, 156,  //
    25, 34, 43,  53,  69,  94,  131, 189,  //
    37, 40, 62,  74,  94,  124, 169, 238,  //
    56, 53, 91,  106, 131, 169, 226, 311,  //
    85, 75, 135, 156, 189, 238, 311, 418,  //
};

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
  return parseInt(hs, 1, MAX_SAMP_FACTOR, h) && parseInt(x + 1, 1, MAX_SAMP_FACTOR, v);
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

// Shared by the decoder and the encoder: every error and every warning ends
// the conversion through `jump` with the library's text in `message`.
struct ErrorManager {
  jpeg_error_mgr pub;
  jmp_buf jump;
  char message[JMSG_LENGTH_MAX];
};

[[noreturn]] void errorExit(j_common_ptr cinfo) {
  auto* err = reinterpret_cast<ErrorManager*>(cinfo->err);
  (*cinfo->err->format_message)(cinfo, err->message);
  std::longjmp(err->jump, 1);
}

void emitMessage(j_common_ptr cinfo, int level) {
  // Trace messages (level >= 0) are never shown: success means a silent
  // standard error. A warning means damaged input, which must not be rewritten.
  if (level < 0) errorExit(cinfo);
}

bool isMarker(const jpeg_saved_marker_ptr m, int code, const char* id, size_t idLen) {
  return m->marker == code && m->data_length >= idLen && std::memcmp(m->data, id, idLen) == 0;
}

// Fails with err->message set. No object with a destructor lives in this
// function, so the longjmp from the library skips nothing.
bool transcode(std::FILE* in, const Options& o, jpeg_decompress_struct* d, jpeg_compress_struct* c,
               ErrorManager* err, unsigned char** out, unsigned long* outSize) {
  if (setjmp(err->jump)) return false;

  jpeg_stdio_src(d, in);
  for (int m = 0; m < 16; ++m) jpeg_save_markers(d, JPEG_APP0 + m, 0xFFFF);
  jpeg_save_markers(d, JPEG_COM, 0xFFFF);
  jpeg_read_header(d, TRUE);

  // Decode to the file's own colour space where the encoder can take it back
  // unchanged, so that no colour conversion round trip adds error.
  J_COLOR_SPACE space;
  switch (d->jpeg_color_space) {
    case JCS_GRAYSCALE:
    case JCS_YCbCr:
    case JCS_RGB:
      space = d->jpeg_color_space;
      break;
    case JCS_CMYK:
    case JCS_YCCK:
      // Without the Adobe marker nobody agrees on what the four channels
      // mean; the re-encoded file would carry one and change the colours.
      if (!d->saw_Adobe_marker) {
        std::snprintf(err->message, sizeof err->message, "CMYK JPEG without an Adobe marker is not supported");
        return false;
      }
      space = d->jpeg_color_space;
      break;
    default:
      std::snprintf(err->message, sizeof err->message, "unsupported JPEG colour space (%d components)",
                    d->num_components);
      return false;
  }
  d->out_color_space = space;
  jpeg_start_decompress(d);

  c->image_width = d->output_width;
  c->image_height = d->output_height;
  c->input_components = d->output_components;
  c->in_color_space = space;
  jpeg_set_defaults(c);
  if (o.quantTable == 3) {
    // Scaled as the standard tables are, but never clamped to 8 bits: entries
    // above 255 need 16-bit tables, which progressive output allows.
    int scale = jpeg_quality_scaling(o.quality);
    jpeg_add_quant_table(c, 0, kTable3, scale, FALSE);
    jpeg_add_quant_table(c, 1, kTable3, scale, FALSE);
  } else {
    jpeg_set_quality(c, o.quality, FALSE);
  }
  for (int ci = 0; ci < c->num_components; ++ci) {
    c->comp_info[ci].h_samp_factor = 1;
    c->comp_info[ci].v_samp_factor = 1;
  }
  if (c->jpeg_color_space == JCS_YCbCr || c->jpeg_color_space == JCS_YCCK) {
    c->comp_info[0].h_samp_factor = o.hSamp;
    c->comp_info[0].v_samp_factor = o.vSamp;
  }
  c->optimize_coding = TRUE;  // progressive scans need it anyway; -optimize only confirms it
  jpeg_simple_progression(c);

  bool hasExif = false;
  for (jpeg_saved_marker_ptr m = d->marker_list; m != nullptr; m = m->next) {
    if (isMarker(m, JPEG_APP0 + 1, "Exif\0", 5)) hasExif = true;
  }
  if (d->saw_JFIF_marker) {
    c->write_JFIF_header = TRUE;
    c->JFIF_major_version = d->JFIF_major_version;
    c->JFIF_minor_version = d->JFIF_minor_version;
    c->density_unit = d->density_unit;
    c->X_density = d->X_density;
    c->Y_density = d->Y_density;
  } else if (hasExif) {
    // An Exif file has its APP1 first; do not put a JFIF header before it.
    c->write_JFIF_header = FALSE;
  }

  jpeg_mem_dest(c, out, outSize);
  jpeg_start_compress(c, TRUE);
  // Every metadata segment goes over in its order (several APP2 segments of
  // one ICC profile included), except the JFIF and Adobe headers that the
  // encoder has just written itself.
  for (jpeg_saved_marker_ptr m = d->marker_list; m != nullptr; m = m->next) {
    if (isMarker(m, JPEG_APP0, "JFIF\0", 5) || isMarker(m, JPEG_APP0 + 14, "Adobe", 5)) continue;
    jpeg_write_marker(c, m->marker, m->data, m->data_length);
  }

  JSAMPARRAY row = (*d->mem->alloc_sarray)(reinterpret_cast<j_common_ptr>(d), JPOOL_IMAGE,
                                           d->output_width * static_cast<JDIMENSION>(d->output_components), 1);
  while (d->output_scanline < d->output_height) {
    jpeg_read_scanlines(d, row, 1);
    jpeg_write_scanlines(c, row, 1);
  }
  jpeg_finish_decompress(d);  // reads up to the end marker: late damage is caught too
  jpeg_finish_compress(c);
  return true;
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
  // The standard streams are opened in text mode, which would turn every LF
  // byte of the JPEG (and of the messages) into CR LF.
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

  ErrorManager err;
  std::memset(err.message, 0, sizeof err.message);
  jpeg_decompress_struct d;
  jpeg_compress_struct c;
  d.err = jpeg_std_error(&err.pub);
  c.err = &err.pub;
  err.pub.error_exit = errorExit;
  err.pub.emit_message = emitMessage;
  jpeg_create_decompress(&d);
  jpeg_create_compress(&c);

  unsigned char* out = nullptr;
  unsigned long outSize = 0;
  bool ok = transcode(in, o, &d, &c, &err, &out, &outSize);
  jpeg_destroy_compress(&c);
  jpeg_destroy_decompress(&d);
  std::fclose(in);

  int rc = 0;
  if (!ok) {
    std::fprintf(stderr, "cjpeg-mod: %s: %s\n", o.input, err.message);
    rc = 1;
  } else if (std::fwrite(out, 1, outSize, stdout) != outSize || std::fflush(stdout) != 0) {
    std::fprintf(stderr, "cjpeg-mod: writing standard output: %s\n", std::strerror(errno));
    rc = 1;
  }
  std::free(out);
  return rc;
}
