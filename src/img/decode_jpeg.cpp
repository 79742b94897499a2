// libjpeg-turbo wrapper. libjpeg reports fatal errors through error_exit, which
// longjmps back into runDecode, the one function that calls setjmp; it keeps
// only trivially destructible locals, and everything that owns memory lives in
// the JpegJob outside it.
#include "img/decode_jpeg.h"

// clang-format off
#include <cstdio>
#include <jpeglib.h>
#include <jerror.h>
// clang-format on

#include <algorithm>
#include <csetjmp>
#include <cstring>
#include <memory>
#include <optional>
#include <string>
#include <vector>

#include "img/decode_gate.h"
#include "img/decode_jpeg_eighth.h"
#include "img/decode_threads.h"
#include "img/resize.h"

namespace img {
namespace {

constexpr size_t kSourceBuffer = 64 * 1024;

// Real encoders write about ten scans, rarely more than a few dozen; each scan
// costs a pass over every block of its components however few bytes it holds,
// so a file of many tiny scans would cost minutes.
constexpr int kMaxScans = 256;

// Zigzag position of each coefficient in natural (row-major) order.
constexpr int kZigzagOf[64] = {
    0,  1,  5,  6,  14, 15, 27, 28, 2,  4,  7,  13, 16, 26, 29, 42, 3,  8,  12, 17, 25, 30,
    41, 43, 9,  11, 18, 24, 31, 40, 44, 53, 10, 19, 23, 32, 39, 45, 52, 54, 20, 22, 33, 38,
    46, 51, 55, 60, 21, 34, 37, 47, 50, 56, 59, 61, 35, 36, 48, 49, 57, 58, 62, 63};

struct FileSource {
  jpeg_source_mgr pub;
  FILE* file;
  bool hitEnd;
  JOCTET buffer[kSourceBuffer];
};

void initSource(j_decompress_ptr) {}

boolean fillInput(j_decompress_ptr cinfo) {
  auto* src = reinterpret_cast<FileSource*>(cinfo->src);
  size_t n = std::fread(src->buffer, 1, kSourceBuffer, src->file);
  if (n == 0) {
    // Hand libjpeg an end marker; the early end itself is what counts.
    src->hitEnd = true;
    src->buffer[0] = 0xFF;
    src->buffer[1] = JPEG_EOI;
    n = 2;
  }
  src->pub.next_input_byte = src->buffer;
  src->pub.bytes_in_buffer = n;
  return TRUE;
}

void skipInput(j_decompress_ptr cinfo, long count) {
  auto* src = reinterpret_cast<FileSource*>(cinfo->src);
  while (count > static_cast<long>(src->pub.bytes_in_buffer)) {
    count -= static_cast<long>(src->pub.bytes_in_buffer);
    fillInput(cinfo);
  }
  if (count > 0) {
    src->pub.next_input_byte += count;
    src->pub.bytes_in_buffer -= static_cast<size_t>(count);
  }
}

void termSource(j_decompress_ptr) {}

struct ErrorManager {
  jpeg_error_mgr pub;
  std::jmp_buf jump;
  char message[JMSG_LENGTH_MAX];
  bool dataShort;  // the entropy decoder ran out of data and padded with zeros
};

[[noreturn]] void onErrorExit(j_common_ptr cinfo) {
  auto* err = reinterpret_cast<ErrorManager*>(cinfo->err);
  (*cinfo->err->format_message)(cinfo, err->message);
  std::longjmp(err->jump, 1);
}

void onMessage(j_common_ptr cinfo, int level) {
  if (level >= 0) return;
  // A scan that repeats or contradicts the coefficients' earlier scans is no
  // encoder's output; libjpeg would decode it all the same, at full cost.
  if (cinfo->err->msg_code == JWRN_BOGUS_PROGRESSION) onErrorExit(cinfo);
  // Other corrupt-data warnings are counted; libjpeg recovers from them by itself.
  cinfo->err->num_warnings++;
  if (cinfo->err->msg_code == JWRN_HIT_MARKER) reinterpret_cast<ErrorManager*>(cinfo->err)->dataShort = true;
}

struct JpegJob {
  jpeg_decompress_struct cinfo{};
  ErrorManager err{};
  bool created = false;
  bool overLimit = false;
  bool needMet = true;  // a progressive file held every scan the scale needs
  bool tryEighth = true;   // may a 1/8-scale baseline file skip libjpeg's decoder
  bool redo = false;       // that decoder refused the file: decode again with libjpeg
  int orientation = 1;
  std::unique_ptr<FileSource> src;
  std::unique_ptr<Reducer> reducer;
  std::vector<uint8_t> line, rgba;

  ~JpegJob() {
    if (created) jpeg_destroy_decompress(&cinfo);
  }
};

// True when every component holds each coefficient its scaled IDCT reads (the
// top-left k × k block, k being that component's DCT_scaled_size: n for
// full-resolution components at scale n/8, larger for subsampled chroma),
// each with at most its lowest bit still missing.
//
// One missing low bit is what the usual scripts leave out of the first DC and
// AC scans (successive approximation); it moves a block's coefficient by less
// than one quantisation step, invisible at thumbnail size, while waiting for
// the refinement scans would mean reading most of the file. Coefficients
// beyond the block are never read by the scaled IDCT, so their scans are
// skipped. With libjpeg's usual progressive script a 1/8 decode stops after
// the fourth of ten scans (the DC scan, the first luma AC band and the chroma
// AC scans).
bool haveNeededCoefficients(j_decompress_ptr cinfo) {
  if (!cinfo->coef_bits) return false;
  for (int ci = 0; ci < cinfo->num_components; ++ci) {
    const int n = std::min(cinfo->comp_info[ci].DCT_scaled_size, DCTSIZE);
    for (int r = 0; r < n; ++r) {
      for (int c = 0; c < n; ++c) {
        int bits = cinfo->coef_bits[ci][kZigzagOf[r * 8 + c]];
        if (bits < 0 || bits > 1) return false;
      }
    }
  }
  return true;
}

void cmykToRgba(const uint8_t* cmyk, uint8_t* rgba, size_t pixels, bool inverted) {
  for (size_t i = 0; i < pixels; ++i) {
    unsigned c = cmyk[i * 4], m = cmyk[i * 4 + 1], y = cmyk[i * 4 + 2], k = cmyk[i * 4 + 3];
    if (!inverted) c = 255 - c, m = 255 - m, y = 255 - y, k = 255 - k;
    // Inverted samples: 255 means no ink.
    rgba[i * 4 + 0] = static_cast<uint8_t>((c * k + 127) / 255);
    rgba[i * 4 + 1] = static_cast<uint8_t>((m * k + 127) / 255);
    rgba[i * 4 + 2] = static_cast<uint8_t>((y * k + 127) / 255);
    rgba[i * 4 + 3] = 255;
  }
}

// The rest of the file after the first scan's header goes to the faster
// decoder; when it refuses the data, job->redo asks for a libjpeg decode.
bool runEighth(JpegJob* job) {
  j_decompress_ptr cinfo = &job->cinfo;
  const uint32_t w = cinfo->image_width, h = cinfo->image_height;
  const bool turned = job->orientation >= 5;
  ThumbnailDims shown = ThumbnailSize(turned ? h : w, turned ? w : h);
  const uint32_t targetW = turned ? shown.height : shown.width, targetH = turned ? shown.width : shown.height;
  const uint32_t outW = cinfo->output_width, outH = cinfo->output_height;
  job->reducer = std::make_unique<Reducer>(outW, outH, std::min(targetW, outW), std::min(targetH, outH));
  // A second place only for pictures whose data is worth splitting.
  std::optional<ExtraDecodeSlot> extra;
  if (uint64_t{w} * h >= DecodeThreadThresholds().jpegSplitPixels) extra.emplace();
  // After an early end the buffer holds only the end marker libjpeg was handed.
  const size_t buffered = job->src->hitEnd ? 0 : cinfo->src->bytes_in_buffer;
  if (EighthDecode(cinfo, cinfo->src->next_input_byte, buffered, job->src->file, *job->reducer,
                   extra && extra->Held())) {
    return true;
  }
  job->redo = true;
  return false;
}

// False on a libjpeg error (job->err.message set) or when over the limit.
bool runDecode(JpegJob* job) {
  j_decompress_ptr cinfo = &job->cinfo;
  if (setjmp(job->err.jump)) return false;

  jpeg_create_decompress(cinfo);
  job->created = true;
  cinfo->src = &job->src->pub;
  jpeg_save_markers(cinfo, JPEG_APP0 + 1, 0xffff);
  jpeg_read_header(cinfo, TRUE);
  const uint32_t w = cinfo->image_width, h = cinfo->image_height;
  if (uint64_t{w} * h > kPixelLimit) {
    job->overLimit = true;
    return false;
  }
  for (jpeg_saved_marker_ptr m = cinfo->marker_list; m; m = m->next) {
    if (m->marker != JPEG_APP0 + 1) continue;
    int o = ExifOrientation(std::string_view(reinterpret_cast<const char*>(m->data), m->data_length));
    if (o != 1) {
      job->orientation = o;
      break;
    }
  }
  const bool turned = job->orientation >= 5;
  ThumbnailDims shown = ThumbnailSize(turned ? h : w, turned ? w : h);
  uint32_t targetW = turned ? shown.height : shown.width, targetH = turned ? shown.width : shown.height;

  const bool cmyk = cinfo->jpeg_color_space == JCS_CMYK || cinfo->jpeg_color_space == JCS_YCCK;
  cinfo->out_color_space = cmyk ? JCS_CMYK : JCS_EXT_RGBA;
  cinfo->scale_num = (targetW == w && targetH == h) ? 8 : JpegScaleNumerator(w, h, targetW, targetH);
  cinfo->scale_denom = 8;
  if (job->tryEighth && cinfo->scale_num == 1) {
    jpeg_calc_output_dimensions(cinfo);
    if (EighthDecodable(cinfo)) return runEighth(job);
  }
  const bool progressive = jpeg_has_multiple_scans(cinfo);
  cinfo->buffered_image = progressive;
  jpeg_start_decompress(cinfo);
  const uint32_t outW = cinfo->output_width, outH = cinfo->output_height;
  if (targetW == w && targetH == h) targetW = outW, targetH = outH;
  job->reducer = std::make_unique<Reducer>(outW, outH, std::min(targetW, outW), std::min(targetH, outH));
  job->line.resize(size_t{outW} * 4);
  if (cmyk) job->rgba.resize(size_t{outW} * 4);

  if (progressive) {
    // Stop at the first scan boundary where the scaled picture is as good as
    // the whole file would make it (see haveNeededCoefficients).
    job->needMet = false;
    for (;;) {
      int status = jpeg_consume_input(cinfo);
      if (status == JPEG_SUSPENDED || status == JPEG_REACHED_EOI) break;
      if (status == JPEG_REACHED_SOS && cinfo->input_scan_number > kMaxScans) {
        std::snprintf(job->err.message, sizeof job->err.message, "too many scans (more than %d)", kMaxScans);
        return false;
      }
      if (status == JPEG_SCAN_COMPLETED && haveNeededCoefficients(cinfo)) {
        job->needMet = true;
        break;
      }
    }
    jpeg_start_output(cinfo, cinfo->input_scan_number);
  }
  while (cinfo->output_scanline < outH) {
    JSAMPROW row = job->line.data();
    if (jpeg_read_scanlines(cinfo, &row, 1) != 1) break;
    if (cmyk) {
      cmykToRgba(job->line.data(), job->rgba.data(), outW, cinfo->saw_Adobe_marker);
      job->reducer->PutRow(job->rgba.data());
    } else {
      job->reducer->PutRow(job->line.data());
    }
  }
  // The rest of the file (later scans, trailing markers) is not needed.
  return true;
}

uint16_t read16(const unsigned char* p, bool big) { return big ? uint16_t(p[0] << 8 | p[1]) : uint16_t(p[1] << 8 | p[0]); }
uint32_t read32(const unsigned char* p, bool big) {
  return big ? uint32_t{p[0]} << 24 | uint32_t{p[1]} << 16 | uint32_t{p[2]} << 8 | p[3]
             : uint32_t{p[3]} << 24 | uint32_t{p[2]} << 16 | uint32_t{p[1]} << 8 | p[0];
}

}  // namespace

int ExifOrientation(std::string_view app1) {
  if (app1.size() < 14 || app1.substr(0, 6) != std::string_view("Exif\0\0", 6)) return 1;
  auto tiff = reinterpret_cast<const unsigned char*>(app1.data() + 6);
  const size_t size = app1.size() - 6;
  bool big;
  if (tiff[0] == 'M' && tiff[1] == 'M') big = true;
  else if (tiff[0] == 'I' && tiff[1] == 'I') big = false;
  else return 1;
  if (read16(tiff + 2, big) != 42) return 1;
  uint64_t ifd = read32(tiff + 4, big);
  if (ifd + 2 > size) return 1;
  uint32_t count = read16(tiff + ifd, big);
  for (uint32_t i = 0; i < count; ++i) {
    uint64_t entry = ifd + 2 + uint64_t{i} * 12;
    if (entry + 12 > size) return 1;
    if (read16(tiff + entry, big) != 0x0112) continue;
    // SHORT, count 1: the value sits in the first two bytes of the value field.
    if (read16(tiff + entry + 2, big) != 3) return 1;
    int value = read16(tiff + entry + 8, big);
    return value >= 1 && value <= 8 ? value : 1;
  }
  return 1;
}

Image ApplyOrientation(const Image& stored, int orientation) {
  if (orientation < 2 || orientation > 8) return stored;
  const uint32_t w = stored.width, h = stored.height;
  const bool turned = orientation >= 5;
  Image out;
  out.width = turned ? h : w;
  out.height = turned ? w : h;
  out.pixels.resize(stored.pixels.size());
  for (uint32_t y = 0; y < out.height; ++y) {
    for (uint32_t x = 0; x < out.width; ++x) {
      uint32_t sx = x, sy = y;
      switch (orientation) {
        case 2: sx = w - 1 - x; break;
        case 3: sx = w - 1 - x, sy = h - 1 - y; break;
        case 4: sy = h - 1 - y; break;
        case 5: sx = y, sy = x; break;
        case 6: sx = y, sy = h - 1 - x; break;
        case 7: sx = w - 1 - y, sy = h - 1 - x; break;
        case 8: sx = w - 1 - y, sy = x; break;
        default: break;
      }
      std::memcpy(&out.pixels[(size_t{y} * out.width + x) * 4], &stored.pixels[(size_t{sy} * w + sx) * 4], 4);
    }
  }
  return out;
}

uint32_t JpegScaleNumerator(uint32_t w, uint32_t h, uint32_t targetW, uint32_t targetH) {
  const uint64_t needW = std::min<uint64_t>(uint64_t{targetW} * 2, w);
  const uint64_t needH = std::min<uint64_t>(uint64_t{targetH} * 2, h);
  for (uint32_t n = 1; n < 8; ++n) {
    // libjpeg rounds scaled sizes up.
    uint64_t sw = (uint64_t{w} * n + 7) / 8, sh = (uint64_t{h} * n + 7) / 8;
    if (sw >= needW && sh >= needH) return n;
  }
  return 8;
}

util::Error JpegConfig(FILE* file, DecodeConfig* config) {
  auto eof = [] { return util::Error::New("jpeg: unexpected EOF"); };
  int c0 = std::fgetc(file), c1 = std::fgetc(file);
  if (c0 != 0xFF || c1 != 0xD8) return util::Error::New("jpeg: missing SOI marker");
  int adobeTransform = -1;
  for (;;) {
    int c = std::fgetc(file);
    if (c == EOF) return eof();
    if (c != 0xFF) continue;  // stray bytes between segments are skipped, as decoders do
    int marker;
    do marker = std::fgetc(file);
    while (marker == 0xFF);
    if (marker == EOF) return eof();
    if (marker == 0x00 || marker == 0x01 || marker == 0xD8 || (marker >= 0xD0 && marker <= 0xD7)) continue;
    if (marker == 0xD9 || marker == 0xDA) return util::Error::New("jpeg: missing SOF marker");
    int hi = std::fgetc(file), lo = std::fgetc(file);
    if (hi == EOF || lo == EOF) return eof();
    long length = hi << 8 | lo;
    if (length < 2) return util::Error::New("jpeg: bad marker length");
    bool sof = marker >= 0xC0 && marker <= 0xCF && marker != 0xC4 && marker != 0xC8 && marker != 0xCC;
    if (sof) {
      unsigned char f[6];
      if (length < 8) return util::Error::New("jpeg: bad SOF length");
      if (std::fread(f, 1, 6, file) != 6) return eof();
      config->height = uint32_t{f[1]} << 8 | f[2];
      config->width = uint32_t{f[3]} << 8 | f[4];
      switch (f[5]) {
        case 1: config->colorModel = "gray"; break;
        case 3: config->colorModel = adobeTransform == 0 ? "rgb" : "ycbcr"; break;
        case 4: config->colorModel = adobeTransform == 2 ? "ycck" : "cmyk"; break;
        default: return util::Error::New("jpeg: unsupported number of components");
      }
      return {};
    }
    if (marker == 0xEE && length >= 14) {
      unsigned char a[12];
      if (std::fread(a, 1, 12, file) != 12) return eof();
      if (std::memcmp(a, "Adobe", 5) == 0) adobeTransform = a[11];
      length -= 12;
    }
    if (std::fseek(file, length - 2, SEEK_CUR) != 0) return eof();
  }
}

namespace {

util::Result<Image> jpegThumbnail(FILE* file, bool tryEighth, bool* redo) {
  auto job = std::make_unique<JpegJob>();
  job->tryEighth = tryEighth;
  job->src = std::make_unique<FileSource>();
  FileSource& src = *job->src;
  src.pub.init_source = initSource;
  src.pub.fill_input_buffer = fillInput;
  src.pub.skip_input_data = skipInput;
  src.pub.resync_to_restart = jpeg_resync_to_restart;
  src.pub.term_source = termSource;
  src.pub.next_input_byte = nullptr;
  src.pub.bytes_in_buffer = 0;
  src.file = file;
  src.hitEnd = false;
  job->cinfo.err = jpeg_std_error(&job->err.pub);
  job->err.pub.error_exit = onErrorExit;
  job->err.pub.emit_message = onMessage;

  if (!runDecode(job.get())) {
    *redo = job->redo;
    if (job->overLimit) return {{}, ErrNoThumbnail};
    return {{}, util::Error::New(std::string("jpeg: ") + job->err.message)};
  }
  // An early end inside the part that was needed leaves grey blocks behind:
  // report it rather than show a half-decoded picture. An end right after the
  // needed data (a missing EOI, or later progressive scans) costs nothing.
  if (src.hitEnd && (job->err.dataShort || !job->needMet)) return {{}, util::Error::New("jpeg: unexpected EOF")};
  Image stored = job->reducer->Finish();
  return {job->orientation == 1 ? std::move(stored) : ApplyOrientation(stored, job->orientation), {}};
}

}  // namespace

util::Result<Image> JpegThumbnail(FILE* file) {
  const long start = std::ftell(file);
  bool redo = false;
  auto made = jpegThumbnail(file, true, &redo);
  if (!redo) return made;
  // Whatever the faster decoder would not take (damage above all) is
  // libjpeg's to decode, from the start, exactly as without it.
  if (start < 0 || std::fseek(file, start, SEEK_SET) != 0) return {{}, util::Error::New("jpeg: cannot read the file again")};
  return jpegThumbnail(file, false, &redo);
}

util::Result<Image> JpegThumbnailByLibjpeg(FILE* file) {
  bool redo = false;
  return jpegThumbnail(file, false, &redo);
}

}  // namespace img
