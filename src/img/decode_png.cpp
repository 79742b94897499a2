// libpng wrapper. libpng reports errors by longjmp: the one function that calls
// setjmp (runDecode) keeps only trivially destructible locals, and everything
// that owns memory lives in the PngJob outside it. For large 8-bit RGB and RGBA
// images libpng reads only the header chunks, and inflateRows (which never
// calls libpng) reads the image data.
#include "img/decode_png.h"

#include <png.h>
#include <zlib.h>

#include <algorithm>
#include <condition_variable>
#include <csetjmp>
#include <cstdlib>
#include <cstring>
#include <memory>
#include <mutex>
#include <string>
#include <thread>
#include <vector>

#include "img/resize.h"

namespace img {
namespace {

uint32_t be32(const unsigned char* p) {
  return uint32_t{p[0]} << 24 | uint32_t{p[1]} << 16 | uint32_t{p[2]} << 8 | p[3];
}

// Inflating the rows is most of a large PNG's time, and it cannot be split; the
// reduction can run beside it. The decoding thread writes rows straight into a
// ring of row buffers and waits only when the ring is full; a second thread
// feeds them to the sink in order, woken once a batch of rows is ready rather
// than for each row (a wake-up per row costs more than it overlaps). Nothing
// here can fail, so libpng's longjmp stays on the decoding thread.
class RowPipeline {
 public:
  RowPipeline(RowSink* sink, size_t stride, size_t slots)
      : sink_(sink),
        stride_(stride),
        slots_(slots),
        batch_(std::max<size_t>(1, slots / 4)),
        ring_(stride * slots),
        thread_([this] { run(); }) {}
  RowPipeline(const RowPipeline&) = delete;
  RowPipeline& operator=(const RowPipeline&) = delete;
  ~RowPipeline() { Finish(); }

  // The buffer for the next row; waits while every slot is still unread.
  uint8_t* Slot() {
    std::unique_lock lock(mu_);
    if (produced_ - consumed_ == slots_) {
      producerWaiting_ = true;
      notFull_.wait(lock, [this] { return produced_ - consumed_ < slots_; });
      producerWaiting_ = false;
    }
    return ring_.data() + (produced_ % slots_) * stride_;
  }
  // Hands the row written into the last Slot() to the sink.
  void Commit() {
    bool wake;
    {
      std::lock_guard lock(mu_);
      ++produced_;
      wake = consumerWaiting_ && produced_ - consumed_ >= batch_;
    }
    if (wake) notEmpty_.notify_one();
  }
  // Returns once every committed row has reached the sink. Idempotent.
  void Finish() {
    {
      std::lock_guard lock(mu_);
      closed_ = true;
    }
    notEmpty_.notify_one();
    if (thread_.joinable()) thread_.join();
  }

 private:
  void run() {
    uint64_t done = 0;  // rows handed to the sink; the producer learns it through consumed_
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
      // The producer leaves these slots alone until consumed_ passes them.
      for (; done < ready; ++done) sink_->PutRow(ring_.data() + (done % slots_) * stride_);
    }
  }

  RowSink* sink_;
  size_t stride_, slots_, batch_;
  std::vector<uint8_t> ring_;
  std::mutex mu_;
  std::condition_variable notFull_, notEmpty_;
  uint64_t produced_ = 0, consumed_ = 0;                          // guarded by mu_
  bool closed_ = false, producerWaiting_ = false, consumerWaiting_ = false;  // guarded by mu_
  std::thread thread_;  // last: starts once the rest is built
};

// Below this many pixels a second thread costs more than it saves.
constexpr uint64_t kPipelinePixels = 1 << 16;
// The ring's size: about this many bytes, within [kMinSlots, kMaxSlots] rows.
constexpr size_t kRingBytes = 1 << 20, kMinSlots = 4, kMaxSlots = 64;
// Wider rows than this are reduced on the decoding thread, so that the ring
// never multiplies a huge row.
constexpr size_t kMaxPipelinedStride = 1 << 20;

struct PngJob {
  FILE* file = nullptr;
  png_structp png = nullptr;
  png_infop info = nullptr;
  std::string error;
  bool overLimit = false;
  std::unique_ptr<Reducer> reducer;
  std::unique_ptr<RowPipeline> pipeline;  // declared after the reducer it feeds: stops first
  std::vector<uint8_t> rows;  // one row, or the whole picture when interlaced
  std::vector<uint8_t> input;  // read-ahead of the file: [inputPos, inputEnd) not yet given to libpng
  size_t inputPos = 0, inputEnd = 0;
  unsigned char lastHeader[8] = {};  // the last chunk header libpng read
  // Set when the IDAT chunks are left to inflateRows: the row layout.
  bool ownIdat = false;
  uint32_t height = 0;
  size_t stride = 0, bpp = 0;

  ~PngJob() {
    pipeline.reset();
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

// ---- the fast path: 8-bit RGB or RGBA, not interlaced ----
//
// libpng inflates and unfilters on one thread. For the common photo layouts we
// read the IDAT chunks ourselves so that the decoding thread only checks CRCs
// and inflates; unfiltering moves to the reducing thread with the reduction.

// Undoes a row's PNG filter: `raw` is the filter byte and the filtered bytes,
// `prev` the previous unfiltered row (zeros above the first), `bpp` the bytes a
// pixel. False on an unknown filter type.
bool unfilterRow(const uint8_t* raw, const uint8_t* prev, uint8_t* out, size_t n, size_t bpp) {
  const uint8_t* in = raw + 1;
  switch (raw[0]) {
    case 0: std::memcpy(out, in, n); return true;
    case 1:
      for (size_t i = 0; i < bpp; ++i) out[i] = in[i];
      for (size_t i = bpp; i < n; ++i) out[i] = uint8_t(in[i] + out[i - bpp]);
      return true;
    case 2:
      for (size_t i = 0; i < n; ++i) out[i] = uint8_t(in[i] + prev[i]);
      return true;
    case 3:
      for (size_t i = 0; i < bpp; ++i) out[i] = uint8_t(in[i] + (prev[i] >> 1));
      for (size_t i = bpp; i < n; ++i) out[i] = uint8_t(in[i] + ((out[i - bpp] + prev[i]) >> 1));
      return true;
    case 4:
      for (size_t i = 0; i < bpp; ++i) out[i] = uint8_t(in[i] + prev[i]);
      for (size_t i = bpp; i < n; ++i) {
        int a = out[i - bpp], b = prev[i], c = prev[i - bpp];
        int pa = std::abs(b - c), pb = std::abs(a - c), pc = std::abs(a + b - 2 * c);
        int p = (pa <= pb && pa <= pc) ? a : (pb <= pc ? b : c);
        out[i] = uint8_t(in[i] + p);
      }
      return true;
    default: return false;
  }
}

// Runs on the reducing thread: unfilters each raw row and hands it on. It also
// keeps the zlib checksum of the rows, which would otherwise cost the
// decoding thread, the one that bounds the time.
class Unfilter final : public RowSink {
 public:
  Unfilter(RowSink* sink, size_t stride, size_t bpp)
      : sink_(sink), stride_(stride), bpp_(bpp), prev_(stride), cur_(stride) {}
  void PutRow(const uint8_t* raw) override {
    adler_ = adler32(adler_, raw, static_cast<uInt>(stride_ + 1));
    if (bad_) return;
    if (!unfilterRow(raw, prev_.data(), cur_.data(), stride_, bpp_)) {
      bad_ = true;
      return;
    }
    sink_->PutRow(cur_.data());
    prev_.swap(cur_);
  }
  // Read only once the pipeline feeding it has finished.
  bool Bad() const { return bad_; }
  uLong Adler() const { return adler_; }

 private:
  RowSink* sink_;
  size_t stride_, bpp_;
  std::vector<uint8_t> prev_, cur_;
  bool bad_ = false;
  uLong adler_ = adler32(0, nullptr, 0);
};

struct ZStream {
  z_stream z{};
  bool open = false;
  ~ZStream() {
    if (open) inflateEnd(&z);
  }
};

// Inflates the IDAT chunks from the first one's data on (libpng has read up to
// there) into the pipeline: every chunk's CRC and the stream's checksum are
// checked, up to the end of the compressed stream. The deflate data is
// inflated raw; its zlib header and checksum are taken here. "" or the error.
std::string inflateRows(PngJob* job) {
  const size_t stride = job->stride, rawStride = stride + 1;
  Unfilter unfilter(job->reducer.get(), stride, job->bpp);
  // Declared after what it feeds, so that it stops before they go.
  RowPipeline pipeline(&unfilter, rawStride, std::clamp(kRingBytes / rawStride, kMinSlots, kMaxSlots));
  ZStream zs;
  if (inflateInit2(&zs.z, -15) != Z_OK) return "zlib: out of memory";
  zs.open = true;
  z_stream& z = zs.z;

  uint32_t chunkLeft = be32(job->lastHeader);
  uLong crc = crc32(crc32(0, nullptr, 0), job->lastHeader + 4, 4);
  uint8_t scratch[4096];  // where the stream's bytes after the last row go
  uint32_t y = 0;
  uint8_t* row = pipeline.Slot();
  size_t filled = 0;
  unsigned char header[2], trailer[4];  // the zlib stream's first and last bytes
  size_t headerGot = 0, trailerGot = 0;
  bool streamEnd = false, extraData = false;
  while (!extraData) {
    if (job->inputPos == job->inputEnd && !refill(job)) return "Read Error";
    if (chunkLeft == 0) {
      unsigned char tail[12];  // this chunk's CRC and the next chunk's header
      if (!readExact(job, tail, 4)) return "Read Error";
      if (be32(tail) != crc) return "IDAT: CRC error";
      if (streamEnd && trailerGot == sizeof trailer) break;
      if (!readExact(job, tail + 4, 8)) return "Read Error";
      if (std::memcmp(tail + 8, "IDAT", 4) != 0) return "Not enough image data";
      chunkLeft = be32(tail + 4);
      crc = crc32(crc32(0, nullptr, 0), tail + 8, 4);
      continue;
    }
    const uint8_t* in = job->input.data() + job->inputPos;
    size_t n = std::min<size_t>(chunkLeft, job->inputEnd - job->inputPos);
    crc = crc32(crc, in, static_cast<uInt>(n));
    job->inputPos += n;
    chunkLeft -= static_cast<uint32_t>(n);
    for (; headerGot < sizeof header && n > 0; --n) header[headerGot++] = *in++;
    if (headerGot < sizeof header) continue;
    // Deflate with at most a 32 KiB window, no preset dictionary.
    if ((header[0] & 0x0f) != 8 || (header[0] >> 4) > 7 || (header[0] * 256 + header[1]) % 31 != 0 ||
        (header[1] & 0x20) != 0) {
      return "incorrect header check";
    }
    z.next_in = const_cast<Bytef*>(in);
    z.avail_in = static_cast<uInt>(n);
    while (z.avail_in > 0 && !streamEnd) {
      if (y < job->height) {
        z.next_out = row + filled;
        z.avail_out = static_cast<uInt>(rawStride - filled);
      } else {
        z.next_out = scratch;
        z.avail_out = sizeof scratch;
      }
      int r = inflate(&z, Z_NO_FLUSH);
      if (r == Z_STREAM_END) {
        streamEnd = true;
      } else if (r != Z_OK) {
        return z.msg ? z.msg : "inflate error";
      }
      if (y == job->height) {
        // Data past the last row: libpng lets it pass with a warning; so do
        // we, without inflating however much more there is.
        extraData = z.avail_out < sizeof scratch;
        if (extraData) break;
      } else {
        filled = rawStride - z.avail_out;
        if (filled == rawStride) {
          pipeline.Commit();
          filled = 0;
          if (++y < job->height) row = pipeline.Slot();
        }
      }
    }
    if (streamEnd && y < job->height) return "Not enough image data";
    // After the end of the stream: its checksum, then only the rest of the chunk for its CRC.
    for (; streamEnd && !extraData && trailerGot < sizeof trailer && z.avail_in > 0; --z.avail_in) {
      trailer[trailerGot++] = *z.next_in++;
    }
  }
  pipeline.Finish();
  if (unfilter.Bad()) return "bad adaptive filter value";
  if (!extraData && unfilter.Adler() != be32(trailer)) return "incorrect data check";
  return "";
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
  int colorType = png_get_color_type(png, info);
  int depth = png_get_bit_depth(png, info);
  if (colorType == PNG_COLOR_TYPE_PALETTE) png_set_palette_to_rgb(png);
  if (colorType == PNG_COLOR_TYPE_GRAY && depth < 8) png_set_expand_gray_1_2_4_to_8(png);
  bool hasTrns = png_get_valid(png, info, PNG_INFO_tRNS) != 0;
  if (hasTrns) png_set_tRNS_to_alpha(png);
  if (depth == 16) png_set_scale_16(png);
  if (colorType == PNG_COLOR_TYPE_GRAY || colorType == PNG_COLOR_TYPE_GRAY_ALPHA) png_set_gray_to_rgb(png);
  int passes = png_set_interlace_handling(png);
  // Opaque rows stay RGB: the reducer takes them as they are, which spares
  // libpng a pass over every pixel to add the alpha byte.
  const bool rgb = !(colorType & PNG_COLOR_MASK_ALPHA) && !hasTrns;
  png_read_update_info(png, info);
  const size_t stride = size_t{width} * (rgb ? 3 : 4);
  if (png_get_rowbytes(png, info) != stride) png_error(png, "unexpected row layout");

  ThumbnailDims target = ThumbnailSize(width, height);
  job->reducer = std::make_unique<Reducer>(width, height, target.width, target.height, rgb);
  const bool pipelined = passes == 1 && uint64_t{width} * height >= kPipelinePixels &&
                         stride + 1 <= kMaxPipelinedStride && (width != target.width || height != target.height);
  // 8-bit RGB and RGBA rows are the filtered bytes themselves: no transform.
  if (pipelined && depth == 8 && !hasTrns &&
      (colorType == PNG_COLOR_TYPE_RGB || colorType == PNG_COLOR_TYPE_RGB_ALPHA) &&
      std::memcmp(job->lastHeader + 4, "IDAT", 4) == 0) {
    job->ownIdat = true;
    job->height = height;
    job->stride = stride;
    job->bpp = rgb ? 3 : 4;
    return true;
  }
  if (pipelined) {
    size_t slots = std::clamp(kRingBytes / stride, kMinSlots, kMaxSlots);
    job->pipeline = std::make_unique<RowPipeline>(job->reducer.get(), stride, slots);
    for (png_uint_32 y = 0; y < height; ++y) {
      png_read_row(png, job->pipeline->Slot(), nullptr);
      job->pipeline->Commit();
    }
    job->pipeline->Finish();
    return true;
  }
  if (passes == 1) {
    job->rows.resize(stride);
    for (png_uint_32 y = 0; y < height; ++y) {
      png_read_row(png, job->rows.data(), nullptr);
      job->reducer->PutRow(job->rows.data());
    }
    return true;
  }
  // Adam7 fills every row again in each pass, so the picture is held whole.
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
    std::string error = inflateRows(&job);
    if (!error.empty()) return {{}, util::Error::New("png: " + error)};
  }
  return {job.reducer->Finish(), {}};
}

}  // namespace img
