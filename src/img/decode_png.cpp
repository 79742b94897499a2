// libpng wrapper. libpng reports errors by longjmp: the one function that calls
// setjmp (runDecode) keeps only trivially destructible locals, and everything
// that owns memory lives in the PngJob outside it. libpng reads the header
// chunks; the image data of a non-interlaced PNG (any colour type and depth) is
// read here (inflateImageData, PngUnfilter and PixelStage, which never call libpng), so
// that a row is unfiltered and reduced as its bytes arrive and no more than
// one raw row is ever held, whatever the width. Interlaced images, which libpng
// decodes whole, are refused when their rows are too wide to hold.
#include "img/decode_png.h"

#include <png.h>

#include <algorithm>
#include <condition_variable>
#include <csetjmp>
#include <cstring>
#include <memory>
#include <mutex>
#include <optional>
#include <string>
#include <thread>
#include <vector>

#include "img/decode_gate.h"
#include "img/decode_threads.h"
#include "img/png_idat.h"
#include "img/png_unfilter.h"
#include "img/resize.h"

namespace img {
namespace {

uint32_t be32(const unsigned char* p) {
  return uint32_t{p[0]} << 24 | uint32_t{p[1]} << 16 | uint32_t{p[2]} << 8 | p[3];
}

// Inflating is most of a large PNG's time, and it cannot be split; unfiltering
// and the reduction can run beside it. The inflating thread writes the raw rows
// straight into a ring of blocks and waits only when the ring is full; a
// second thread hands them to the sink (the unfilter) in order, woken once a
// batch of blocks is ready rather than for each (a wake-up per block costs
// more than it overlaps). Without `threaded` each committed block goes to the
// sink at once, on the caller's thread. Nothing here can fail.
class BlockPipeline {
 public:
  BlockPipeline(ByteSink* sink, size_t blockSize, size_t slots, bool threaded)
      : sink_(sink),
        blockSize_(blockSize),
        slots_(threaded ? slots : 1),
        batch_(std::max<size_t>(1, slots_ / 4)),
        ring_(blockSize * slots_),
        lengths_(slots_) {
    if (threaded) thread_ = std::thread([this] { run(); });
  }
  BlockPipeline(const BlockPipeline&) = delete;
  BlockPipeline& operator=(const BlockPipeline&) = delete;
  ~BlockPipeline() { Finish(); }

  // The buffer for the next block; waits while every slot is still unread.
  uint8_t* Slot() {
    if (!thread_.joinable()) return ring_.data();
    std::unique_lock lock(mu_);
    if (produced_ - consumed_ == slots_) {
      producerWaiting_ = true;
      notFull_.wait(lock, [this] { return produced_ - consumed_ < slots_; });
      producerWaiting_ = false;
    }
    return ring_.data() + (produced_ % slots_) * blockSize_;
  }
  // Hands the first `length` bytes of the last Slot() to the sink.
  void Commit(size_t length) {
    if (!thread_.joinable()) {
      sink_->Put(ring_.data(), length);
      return;
    }
    bool wake;
    {
      std::lock_guard lock(mu_);
      lengths_[produced_ % slots_] = length;
      ++produced_;
      wake = consumerWaiting_ && produced_ - consumed_ >= batch_;
    }
    if (wake) notEmpty_.notify_one();
  }
  // Returns once every committed block has reached the sink. Idempotent.
  void Finish() {
    if (!thread_.joinable()) return;
    {
      std::lock_guard lock(mu_);
      closed_ = true;
    }
    notEmpty_.notify_one();
    thread_.join();
  }

 private:
  void run() {
    uint64_t done = 0;  // blocks handed to the sink; the producer learns it through consumed_
    for (;;) {
      uint64_t ready;
      {
        std::unique_lock lock(mu_);
        consumed_ = done;
        if (producerWaiting_) notFull_.notify_one();
        if (produced_ - consumed_ < batch_ && !closed_) {
          consumerWaiting_ = true;
          notEmpty_.wait(lock, [this] { return produced_ - consumed_ >= batch_ || closed_; });
          consumerWaiting_ = false;
        }
        if (produced_ == consumed_) return;
        ready = produced_;
      }
      // The producer leaves these slots and lengths alone until consumed_ passes them.
      for (; done < ready; ++done) {
        size_t slot = done % slots_;
        sink_->Put(ring_.data() + slot * blockSize_, lengths_[slot]);
      }
    }
  }

  ByteSink* sink_;
  size_t blockSize_, slots_, batch_;
  std::vector<uint8_t> ring_;
  std::vector<size_t> lengths_;
  std::mutex mu_;
  std::condition_variable notFull_, notEmpty_;
  uint64_t produced_ = 0, consumed_ = 0;                                     // guarded by mu_
  bool closed_ = false, producerWaiting_ = false, consumerWaiting_ = false;  // guarded by mu_
  std::thread thread_;  // last: starts once the rest is built
};

// The ring: kSlots blocks (of DecodeThreadThresholds().pngBlockBytes; below its
// pngPipelinePixels a second thread costs more than it saves).
constexpr size_t kSlots = 16;
// libpng holds a few rows of the full width (and, interlaced, the whole
// picture besides); rows wider than this are refused rather than held.
constexpr uint64_t kMaxLibpngRowBytes = 16 << 20;

struct PngJob {
  FILE* file = nullptr;
  png_structp png = nullptr;
  png_infop info = nullptr;
  std::string error;
  bool overLimit = false;
  std::unique_ptr<Reducer> reducer;
  std::vector<uint8_t> rows;  // libpng's rows: one, or the whole picture when interlaced
  std::vector<uint8_t> input;  // read-ahead of the file: [inputPos, inputEnd) not yet given to libpng
  size_t inputPos = 0, inputEnd = 0;
  unsigned char lastHeader[8] = {};  // the last chunk header libpng read
  bool ownIdat = false;  // the image data is left to inflateImageData
  PngFormat format;

  ~PngJob() {
    if (png) png_destroy_read_struct(&png, info ? &info : nullptr, nullptr);
  }
};

void onError(png_structp png, png_const_charp message) {
  auto* job = static_cast<PngJob*>(png_get_error_ptr(png));
  job->error = message ? message : "unknown error";
  png_longjmp(png, 1);
}

void onWarning(png_structp, png_const_charp) {}

// The file's bytes in large reads: libpng asks for every chunk header, body and
// CRC separately, a few kilobytes at a time.
constexpr size_t kReadAhead = 256 << 10;

// False at the end of the file (or on a read error).
bool refill(PngJob* job) {
  job->inputPos = 0;
  job->inputEnd = std::fread(job->input.data(), 1, job->input.size(), job->file);
  return job->inputEnd > 0;
}

bool readExact(PngJob* job, unsigned char* out, size_t length) {
  while (length > 0) {
    if (job->inputPos == job->inputEnd && !refill(job)) return false;
    size_t n = std::min(length, job->inputEnd - job->inputPos);
    std::memcpy(out, job->input.data() + job->inputPos, n);
    job->inputPos += n;
    out += n;
    length -= n;
  }
  return true;
}

void readBytes(png_structp png, png_bytep out, size_t length) {
  auto* job = static_cast<PngJob*>(png_get_io_ptr(png));
  if (!readExact(job, out, length)) png_error(png, "Read Error");
  // libpng reads each chunk header in one piece; the first IDAT's is needed
  // when the image data is read here rather than by libpng.
  if (length == 8) std::memcpy(job->lastHeader, out, 8);
}

// ---- the image data, read here ----

// A 16-bit sample brought to 8 bits, rounded as libpng's png_set_scale_16 does.
inline uint8_t scale16(const uint8_t* p) {
  int v = p[0];
  v += ((int{p[1]} - v + 128) * 65535) >> 24;
  return static_cast<uint8_t>(v);
}
inline uint16_t be16(const uint8_t* p) { return static_cast<uint16_t>(p[0] << 8 | p[1]); }

// The second stage, after the unfilter: turns the unfiltered rows, which
// arrive in blocks of whole pixels, into 8-bit pixels for the reducer.
class PixelStage final : public ByteSink {
 public:
  PixelStage(const PngFormat& format, Reducer* reducer)
      : f_(format),
        reducer_(reducer),
        asIs_(format.depth == 8 && !format.hasKey &&
              (format.colorType == PNG_COLOR_TYPE_RGB || format.colorType == PNG_COLOR_TYPE_RGB_ALPHA)),
        pixels_(kPiece * 4) {}

  void Put(const uint8_t* data, size_t length) override {
    while (length > 0) {
      const size_t take = std::min(length, f_.stride - at_);
      emit(data, take);
      data += take;
      length -= take;
      at_ += take;
      if (at_ == f_.stride) {
        reducer_->EndRow();
        at_ = 0;
      }
    }
  }

 private:
  static constexpr uint32_t kPiece = 1024;  // pixels converted at a time

  // The pixels held by bytes [at_, at_ + length) of the row, which begin at `bytes`.
  void emit(const uint8_t* bytes, size_t length) {
    const uint64_t first = uint64_t{at_} * 8 / f_.bitsPerPixel;
    const uint64_t end = std::min<uint64_t>(f_.width, uint64_t{at_ + length} * 8 / f_.bitsPerPixel);
    if (asIs_) {
      reducer_->PutPixels(bytes, static_cast<size_t>(end - first));
      return;
    }
    for (uint64_t x = first; x < end; x += kPiece) {
      const uint32_t n = static_cast<uint32_t>(std::min<uint64_t>(kPiece, end - x));
      convert(bytes, static_cast<uint32_t>(x), n);
      reducer_->PutPixels(pixels_.data(), n);
    }
  }

  // Pixels [first, first + n) of the row as 8-bit RGB (f_.rgb) or RGBA; row
  // byte at_ is at `bytes`.
  void convert(const uint8_t* bytes, uint32_t first, uint32_t n) {
    uint8_t* o = pixels_.data();
    const size_t out = f_.rgb ? 3 : 4;
    auto put = [&](uint32_t k, uint8_t red, uint8_t green, uint8_t blue, uint8_t alpha) {
      uint8_t* p = o + size_t{k} * out;
      p[0] = red, p[1] = green, p[2] = blue;
      if (out == 4) p[3] = alpha;
    };
    // Pixel x's bytes (8 bits or more a pixel).
    auto at = [&](size_t x) { return bytes + (x * f_.bpp - at_); };
    // Pixel x's sample (fewer than 8 bits a pixel).
    auto packed = [&](size_t x) {
      const unsigned d = static_cast<unsigned>(f_.depth), perByte = 8 / d, mask = (1u << d) - 1;
      return bytes[x / perByte - at_] >> ((perByte - 1 - x % perByte) * d) & mask;
    };
    for (uint32_t k = 0; k < n; ++k) {
      const size_t x = size_t{first} + k;
      switch (f_.colorType) {
        case PNG_COLOR_TYPE_GRAY:
          if (f_.depth < 8) {
            const unsigned v = packed(x), mask = (1u << f_.depth) - 1;
            const uint8_t g = static_cast<uint8_t>(v * (255 / mask));
            put(k, g, g, g, f_.hasKey && v == f_.key[0] ? 0 : 255);
          } else if (f_.depth == 8) {
            const uint8_t g = *at(x);
            put(k, g, g, g, f_.hasKey && g == f_.key[0] ? 0 : 255);
          } else {
            const uint8_t* p = at(x);
            const uint8_t g = scale16(p);
            put(k, g, g, g, f_.hasKey && be16(p) == f_.key[0] ? 0 : 255);
          }
          break;
        case PNG_COLOR_TYPE_GRAY_ALPHA: {
          const uint8_t* p = at(x);
          if (f_.depth == 8) {
            put(k, p[0], p[0], p[0], p[1]);
          } else {
            const uint8_t g = scale16(p);
            put(k, g, g, g, scale16(p + 2));
          }
          break;
        }
        case PNG_COLOR_TYPE_RGB: {
          const uint8_t* p = at(x);
          if (f_.depth == 8) {
            put(k, p[0], p[1], p[2], f_.hasKey && p[0] == f_.key[0] && p[1] == f_.key[1] && p[2] == f_.key[2] ? 0 : 255);
          } else {
            const bool clear = f_.hasKey && be16(p) == f_.key[0] && be16(p + 2) == f_.key[1] && be16(p + 4) == f_.key[2];
            put(k, scale16(p), scale16(p + 2), scale16(p + 4), clear ? 0 : 255);
          }
          break;
        }
        case PNG_COLOR_TYPE_PALETTE: {
          const uint8_t* c = f_.palette[packed(x)];
          put(k, c[0], c[1], c[2], c[3]);
          break;
        }
        default: {  // 16-bit RGBA; 8-bit rows go on as they are
          const uint8_t* p = at(x);
          put(k, scale16(p), scale16(p + 2), scale16(p + 4), scale16(p + 6));
          break;
        }
      }
    }
  }

  const PngFormat& f_;
  Reducer* reducer_;
  bool asIs_;
  std::vector<uint8_t> pixels_;
  size_t at_ = 0;  // bytes of the current row received
};

// Inflates the IDAT chunks from the first one's data on (libpng has read up to
// there) into the unfilter: every chunk's CRC and the stream's checksum are
// checked, up to the end of the compressed stream. The deflate data is
// inflated raw; its zlib header and checksum are taken here. "" or the error.
std::string inflateImageData(PngJob* job) {
  const PngFormat& f = job->format;
  PixelStage pixels(f, job->reducer.get());
  const ThumbnailDims target = ThumbnailSize(f.width, f.height);
  // The second thread only when the decode gate has a place to spare.
  std::optional<ExtraDecodeSlot> extra;
  const ThreadThresholds& thresholds = DecodeThreadThresholds();
  const size_t blockBytes = thresholds.pngBlockBytes;
  if (uint64_t{f.width} * f.height >= thresholds.pngPipelinePixels && (f.width != target.width || f.height != target.height)) {
    extra.emplace();
  }
  const bool threaded = extra && extra->Held();
  PngUnfilter unfilter(f, &pixels);
  // Declared after what it feeds, so that it stops before they go.
  BlockPipeline pipeline(&unfilter, blockBytes, kSlots, threaded);
  PngInflater inflater;

  const uint64_t expected = uint64_t{f.height} * (f.stride + 1);
  uint64_t produced = 0;
  uint32_t chunkLeft = be32(job->lastHeader);
  uint32_t crc = PngChunkCrc(0, job->lastHeader + 4, 4);
  uint8_t scratch[4096];  // where the stream's bytes after the last row go
  unsigned char header[2], trailer[4];  // the zlib stream's first and last bytes
  size_t headerGot = 0, trailerGot = 0;
  bool streamEnd = false, extraData = false;
  for (;;) {
    if (chunkLeft == 0) {
      unsigned char tail[12];  // this chunk's CRC and the next chunk's header
      if (!readExact(job, tail, 4)) return "Read Error";
      if (be32(tail) != crc) return "IDAT: CRC error";
      if (streamEnd && trailerGot == sizeof trailer) break;
      if (!readExact(job, tail + 4, 8)) return "Read Error";
      if (std::memcmp(tail + 8, "IDAT", 4) != 0) {
        if (extraData) break;
        return "Not enough image data";
      }
      chunkLeft = be32(tail + 4);
      crc = PngChunkCrc(0, tail + 8, 4);
      continue;
    }
    if (job->inputPos == job->inputEnd && !refill(job)) return "Read Error";
    const uint8_t* in = job->input.data() + job->inputPos;
    size_t n = std::min<size_t>(chunkLeft, job->inputEnd - job->inputPos);
    crc = PngChunkCrc(crc, in, n);
    job->inputPos += n;
    chunkLeft -= static_cast<uint32_t>(n);
    // Past extra data only the chunks' CRCs are still checked, as libpng does.
    if (extraData) continue;
    for (; headerGot < sizeof header && n > 0; --n) header[headerGot++] = *in++;
    if (headerGot < sizeof header) continue;
    // Deflate with at most a 32 KiB window, no preset dictionary.
    if ((header[0] & 0x0f) != 8 || (header[0] >> 4) > 7 || (header[0] * 256 + header[1]) % 31 != 0 ||
        (header[1] & 0x20) != 0) {
      return "incorrect header check";
    }
    // A decoder may hold back output while it has input; it is asked again,
    // with no new input, for as long as it fills all the room it gets.
    bool full = false;
    while ((n > 0 || full) && !streamEnd) {
      const bool rows = produced < expected;
      uint8_t* out = rows ? pipeline.Slot() : scratch;  // the raw rows go straight into the ring
      size_t room = rows ? static_cast<size_t>(std::min<uint64_t>(blockBytes, expected - produced)) : sizeof scratch;
      size_t used = 0, got = 0;
      const char* error = inflater.Run(in, n, out, room, &used, &got, &streamEnd);
      if (*error) return error;
      in += used;
      n -= used;
      full = got == room;
      if (!rows) {
        // Data past the last row: libpng lets it pass with a warning; so do
        // we, without inflating however much more there is.
        extraData = got > 0;
        if (extraData) break;
        continue;
      }
      produced += got;
      if (got > 0) pipeline.Commit(got);
    }
    if (streamEnd && produced < expected) return "Not enough image data";
    if (streamEnd && !extraData && trailerGot == 0) {
      size_t ahead = 0;
      const uint8_t* bytes = inflater.ReadAhead(&ahead);
      for (size_t k = 0; k < ahead && trailerGot < sizeof trailer; ++k) trailer[trailerGot++] = bytes[k];
    }
    // After the end of the stream: its checksum, then only the rest of the chunk for its CRC.
    for (; streamEnd && !extraData && trailerGot < sizeof trailer && n > 0; --n) trailer[trailerGot++] = *in++;
  }
  pipeline.Finish();
  if (unfilter.Bad()) return "bad adaptive filter value";
  if (!extraData && unfilter.Adler() != be32(trailer)) return "incorrect data check";
  return "";
}

// The layout and colours of the rows, from the header chunks libpng has read.
void describe(png_structp png, png_infop info, PngFormat* f) {
  f->width = png_get_image_width(png, info);
  f->height = png_get_image_height(png, info);
  f->colorType = png_get_color_type(png, info);
  f->depth = png_get_bit_depth(png, info);
  f->bitsPerPixel = static_cast<unsigned>(png_get_channels(png, info) * f->depth);
  f->stride = (uint64_t{f->width} * f->bitsPerPixel + 7) / 8;
  f->bpp = std::max(1u, f->bitsPerPixel / 8);
  for (auto& entry : f->palette) entry[3] = 255;
  png_colorp colors = nullptr;
  int numColors = 0;
  if (f->colorType == PNG_COLOR_TYPE_PALETTE && png_get_PLTE(png, info, &colors, &numColors)) {
    for (int i = 0; i < std::min(numColors, 256); ++i) {
      f->palette[i][0] = colors[i].red, f->palette[i][1] = colors[i].green, f->palette[i][2] = colors[i].blue;
    }
  }
  png_bytep alpha = nullptr;
  int numAlpha = 0;
  png_color_16p key = nullptr;
  bool hasTrns = png_get_valid(png, info, PNG_INFO_tRNS) && png_get_tRNS(png, info, &alpha, &numAlpha, &key);
  if (hasTrns && f->colorType == PNG_COLOR_TYPE_PALETTE) {
    for (int i = 0; i < std::min(numAlpha, 256); ++i) f->palette[i][3] = alpha[i];
  } else if (hasTrns && key && (f->colorType == PNG_COLOR_TYPE_GRAY || f->colorType == PNG_COLOR_TYPE_RGB)) {
    f->hasKey = true;
    f->key[0] = f->colorType == PNG_COLOR_TYPE_GRAY ? key->gray : key->red;
    f->key[1] = key->green;
    f->key[2] = key->blue;
  }
  f->rgb = !(f->colorType & PNG_COLOR_MASK_ALPHA) && !hasTrns;
}

// False on a libpng error (job->error set) or when the header is over the limit.
bool runDecode(PngJob* job) {
  png_structp png = job->png;
  png_infop info = job->info;
  if (setjmp(png_jmpbuf(png))) return false;

  png_set_read_fn(png, job, readBytes);
  // Our own pixel limit is what counts; libpng's default width cap would reject
  // legal thin images.
  png_set_user_limits(png, 0x7fffffff, 0x7fffffff);
  png_read_info(png, info);
  png_uint_32 width = png_get_image_width(png, info);
  png_uint_32 height = png_get_image_height(png, info);
  if (uint64_t{width} * height > kPixelLimit) {
    job->overLimit = true;
    return false;
  }
  describe(png, info, &job->format);
  ThumbnailDims target = ThumbnailSize(width, height);
  const bool interlaced = png_get_interlace_type(png, info) != PNG_INTERLACE_NONE;
  if (!interlaced && std::memcmp(job->lastHeader + 4, "IDAT", 4) == 0) {
    job->reducer = std::make_unique<Reducer>(width, height, target.width, target.height, job->format.rgb);
    job->ownIdat = true;
    return true;
  }

  if (uint64_t{width} * 8 > kMaxLibpngRowBytes) png_error(png, "image too wide to decode");
  int colorType = png_get_color_type(png, info);
  int depth = png_get_bit_depth(png, info);
  if (colorType == PNG_COLOR_TYPE_PALETTE) png_set_palette_to_rgb(png);
  if (colorType == PNG_COLOR_TYPE_GRAY && depth < 8) png_set_expand_gray_1_2_4_to_8(png);
  bool hasTrns = png_get_valid(png, info, PNG_INFO_tRNS) != 0;
  if (hasTrns) png_set_tRNS_to_alpha(png);
  if (depth == 16) png_set_scale_16(png);
  if (colorType == PNG_COLOR_TYPE_GRAY || colorType == PNG_COLOR_TYPE_GRAY_ALPHA) png_set_gray_to_rgb(png);
  int passes = png_set_interlace_handling(png);
  const bool rgb = job->format.rgb;
  png_read_update_info(png, info);
  const size_t stride = size_t{width} * (rgb ? 3 : 4);
  if (png_get_rowbytes(png, info) != stride) png_error(png, "unexpected row layout");
  job->reducer = std::make_unique<Reducer>(width, height, target.width, target.height, rgb);
  if (passes == 1) {
    job->rows.resize(stride);
    for (png_uint_32 y = 0; y < height; ++y) {
      png_read_row(png, job->rows.data(), nullptr);
      job->reducer->PutRow(job->rows.data());
    }
    return true;
  }
  // Adam7 fills every row again in each pass, so the picture is held whole
  // (at most kPixelLimit pixels).
  job->rows.assign(stride * height, 0);
  for (int pass = 0; pass < passes; ++pass) {
    for (png_uint_32 y = 0; y < height; ++y) png_read_row(png, job->rows.data() + stride * y, nullptr);
  }
  for (png_uint_32 y = 0; y < height; ++y) job->reducer->PutRow(job->rows.data() + stride * y);
  return true;
}

}  // namespace

util::Error PngConfig(FILE* file, DecodeConfig* config) {
  unsigned char head[33];
  if (std::fread(head, 1, sizeof head, file) != sizeof head) return util::Error::New("png: unexpected EOF");
  if (std::memcmp(head, "\x89PNG\r\n\x1a\n", 8) != 0) return util::Error::New("png: invalid format: not a PNG file");
  if (be32(head + 8) != 13 || std::memcmp(head + 12, "IHDR", 4) != 0) {
    return util::Error::New("png: invalid format: missing IHDR");
  }
  config->width = be32(head + 16);
  config->height = be32(head + 20);
  int depth = head[24];
  switch (head[25]) {
    case 0: config->colorModel = "gray"; break;
    case 2: config->colorModel = "rgb"; break;
    case 3: config->colorModel = "paletted"; break;
    case 4: config->colorModel = "gray+alpha"; break;
    case 6: config->colorModel = "rgba"; break;
    default: return util::Error::New("png: invalid format: bad color type");
  }
  if (depth == 16) config->colorModel += "16";
  return {};
}

util::Result<Image> PngThumbnail(FILE* file) {
  PngJob job;
  job.file = file;
  job.input.resize(kReadAhead);
  job.png = png_create_read_struct(PNG_LIBPNG_VER_STRING, &job, onError, onWarning);
  if (!job.png) return {{}, util::Error::New("png: out of memory")};
  job.info = png_create_info_struct(job.png);
  if (!job.info) return {{}, util::Error::New("png: out of memory")};
  if (!runDecode(&job)) {
    if (job.overLimit) return {{}, ErrNoThumbnail};
    return {{}, util::Error::New("png: " + job.error)};
  }
  if (job.ownIdat) {
    std::string error = inflateImageData(&job);
    if (!error.empty()) return {{}, util::Error::New("png: " + error)};
  }
  return {job.reducer->Finish(), {}};
}

}  // namespace img
