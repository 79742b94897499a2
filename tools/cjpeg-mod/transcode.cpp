// libjpeg-turbo decodes the input and writes the output's coefficients; the
// DCT, the quantisation and the scan script in between are ours.
#include "transcode.h"

// clang-format off
#include <csetjmp>
#include <jpeglib.h>
// clang-format on

#include <algorithm>
#include <cmath>
#include <cstdlib>
#include <cstring>
#include <utility>
#include <vector>

#include "quantise.h"
#include "scans.h"

namespace cjpeg {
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

// The trade-off, chosen on the JPEG size bench's pictures so that the files
// shrink at no higher butteraugli distance than the best open encoder's:
// - the cost of one bit in squared quantiser steps;
// - block contrast with a negative strength: the judge sees texture that the
//   quantiser wipes out, so a busy block's error counts somewhat more, not less;
// - brightness: an error counts about twice as much in a block of mean 54 as
//   at 128 (the shadows show it plainly), half as much near white;
// - chroma: Cr's bits cost eight times the luma's and Cb's four times, while
//   a chroma error counts three times as much at DC and (1 + (u + v) / 14)^-2
//   times at frequency (u, v), a quarter as much at the finest: the judge,
//   like the eye, sees a wrong colour over an area but hardly the fine detail
//   of the colour planes. Without the DC and falloff weights Cb's bits had to
//   keep the luma's price; with them both planes' detail goes for little
//   distance, and the luma's lambda came down from 0.07 to spend some of it.
// - a grey picture's bits cost 1.75 times as much (the luma's old 0.07 and
//   half again): at the colour pictures' price its files were the largest
//   against the reference, at a lower distance.
constexpr double kLambda = 0.06;
constexpr double kMasking = -0.3;
constexpr double kMaskingKnee = 2;
constexpr double kBrightnessMasking = 1;
constexpr double kCbLambda = 4;
constexpr double kCrLambda = 8;
constexpr double kChromaDcWeight = 3;
constexpr double kGreyLambda = 1.75;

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

struct Marker {
  int code;
  std::vector<uint8_t> data;
};

bool isMarker(const Marker& m, int code, const char* id, size_t idLen) {
  return m.code == code && m.data.size() >= idLen && std::memcmp(m.data.data(), id, idLen) == 0;
}

// What the input's header tells the encoder.
struct Header {
  J_COLOR_SPACE space = JCS_UNKNOWN;  // of the output (an RGB file is stored as YCbCr)
  int width = 0, height = 0, components = 0;
  bool jfif = false, exif = false;
  uint8_t jfifMajor = 1, jfifMinor = 1, densityUnit = 0;
  uint16_t xDensity = 1, yDensity = 1;
};

// Block grid of an output component: its samples and blocks, and the grid
// padded to whole MCUs that libjpeg's coefficient arrays must cover.
struct Grid {
  int width, height;  // samples
  int wBlocks, hBlocks;
  int wPadded, hPadded;
  int fx, fy;  // full-resolution samples per component sample
};

std::vector<Grid> gridsOf(const jpeg_compress_struct& c) {
  int maxH = 1, maxV = 1;
  for (int i = 0; i < c.num_components; ++i) {
    maxH = std::max(maxH, c.comp_info[i].h_samp_factor);
    maxV = std::max(maxV, c.comp_info[i].v_samp_factor);
  }
  std::vector<Grid> grids;
  for (int ci = 0; ci < c.num_components; ++ci) {
    const auto& comp = c.comp_info[ci];
    Grid g;
    g.width = static_cast<int>((long(c.image_width) * comp.h_samp_factor + maxH - 1) / maxH);
    g.height = static_cast<int>((long(c.image_height) * comp.v_samp_factor + maxV - 1) / maxV);
    g.wBlocks = (g.width + 7) / 8, g.hBlocks = (g.height + 7) / 8;
    g.wPadded = static_cast<int>((c.image_width + 8 * maxH - 1) / (8 * maxH)) * comp.h_samp_factor;
    g.hPadded = static_cast<int>((c.image_height + 8 * maxV - 1) / (8 * maxV)) * comp.v_samp_factor;
    g.fx = maxH / comp.h_samp_factor, g.fy = maxV / comp.v_samp_factor;
    grids.push_back(g);
  }
  return grids;
}

// Fails with err->message set. No object with a destructor lives in the
// functions that call setjmp, so the longjmp from the library skips nothing.
bool readHeader(std::FILE* in, jpeg_decompress_struct* d, ErrorManager* err, Header* out) {
  if (setjmp(err->jump)) return false;

  jpeg_stdio_src(d, in);
  for (int m = 0; m < 16; ++m) jpeg_save_markers(d, JPEG_APP0 + m, 0xFFFF);
  jpeg_save_markers(d, JPEG_COM, 0xFFFF);
  jpeg_read_header(d, TRUE);

  // Decode to the file's own colour space where the encoder can take it back
  // unchanged, so that no colour conversion round trip adds error.
  switch (d->jpeg_color_space) {
    case JCS_GRAYSCALE:
    case JCS_YCbCr:
    case JCS_RGB:
      break;
    case JCS_CMYK:
    case JCS_YCCK:
      // Without the Adobe marker nobody agrees on what the four channels
      // mean; the re-encoded file would carry one and change the colours.
      if (!d->saw_Adobe_marker) {
        std::snprintf(err->message, sizeof err->message, "CMYK JPEG without an Adobe marker is not supported");
        return false;
      }
      break;
    default:
      std::snprintf(err->message, sizeof err->message, "unsupported JPEG colour space (%d components)",
                    d->num_components);
      return false;
  }
  d->out_color_space = d->jpeg_color_space;
  jpeg_start_decompress(d);

  // An RGB file is stored as YCbCr, which codes photos far smaller.
  out->space = d->jpeg_color_space == JCS_RGB ? JCS_YCbCr : d->jpeg_color_space;
  out->width = static_cast<int>(d->output_width);
  out->height = static_cast<int>(d->output_height);
  out->components = d->output_components;
  out->jfif = d->saw_JFIF_marker;
  out->jfifMajor = d->JFIF_major_version, out->jfifMinor = d->JFIF_minor_version;
  out->densityUnit = d->density_unit;
  out->xDensity = d->X_density, out->yDensity = d->Y_density;
  for (jpeg_saved_marker_ptr m = d->marker_list; m != nullptr; m = m->next) {
    out->exif |= m->marker == JPEG_APP0 + 1 && m->data_length >= 5 && std::memcmp(m->data, "Exif\0", 5) == 0;
  }
  return true;
}

// Working memory of the strip-wise DCT: one strip of whole MCU rows at full
// resolution per component, and one component strip after downsampling.
struct Strips {
  std::vector<std::vector<uint8_t>> full;
  std::vector<uint8_t> component;
  int rows = 0;  // full-resolution rows per strip
};

// Averages boxes of fx × fy samples (the last box of a row or column may be smaller).
void downsample(const uint8_t* in, int width, int rows, const Grid& g, uint8_t* out, int* outRows) {
  *outRows = (rows + g.fy - 1) / g.fy;
  for (int y = 0; y < *outRows; ++y) {
    for (int x = 0; x < g.width; ++x) {
      int sum = 0, count = 0;
      for (int dy = 0; dy < g.fy && y * g.fy + dy < rows; ++dy) {
        for (int dx = 0; dx < g.fx && x * g.fx + dx < width; ++dx) {
          sum += in[size_t(y * g.fy + dy) * width + x * g.fx + dx];
          ++count;
        }
      }
      out[size_t(y) * g.width + x] = static_cast<uint8_t>((sum + count / 2) / count);
    }
  }
}

void dctStrip(const Header& h, const std::vector<Grid>& grids, int strip, int rows, Strips* s,
              std::vector<Blocks>* dct, MaskingField* masking) {
  for (size_t ci = 0; ci < grids.size(); ++ci) {
    const Grid& g = grids[ci];
    const int blockRowsPerStrip = s->rows / g.fy / 8;
    if (g.fx == 1 && g.fy == 1) {
      if (ci == 0) MaskingStrip(s->full[0].data(), h.width, rows, strip * blockRowsPerStrip, masking);
      ForwardDctStrip(s->full[ci].data(), h.width, rows, strip * blockRowsPerStrip, &(*dct)[ci]);
    } else {
      int compRows = 0;
      downsample(s->full[ci].data(), h.width, rows, g, s->component.data(), &compRows);
      ForwardDctStrip(s->component.data(), g.width, compRows, strip * blockRowsPerStrip, &(*dct)[ci]);
    }
  }
}

// Decodes the image strip by strip into the DCT of every output component, so
// that the samples of the whole picture are never held at once; keeps the
// metadata and reads up to the end marker (late damage is caught too).
bool decodeToDct(jpeg_decompress_struct* d, ErrorManager* err, const Header& h, const std::vector<Grid>& grids,
                 Strips* s, std::vector<Blocks>* dct, MaskingField* masking,
                 std::vector<Marker>* markers) {
  if (setjmp(err->jump)) return false;
  const int w = h.width, n = d->output_components;
  JSAMPARRAY row = (*d->mem->alloc_sarray)(reinterpret_cast<j_common_ptr>(d), JPOOL_IMAGE,
                                           d->output_width * static_cast<JDIMENSION>(n), 1);
  int strip = 0, stripRow = 0;
  while (d->output_scanline < d->output_height) {
    jpeg_read_scanlines(d, row, 1);
    const JSAMPLE* p = row[0];
    const size_t at = size_t(stripRow) * w;
    if (d->jpeg_color_space == JCS_RGB) {
      uint8_t *y = s->full[0].data() + at, *cb = s->full[1].data() + at, *cr = s->full[2].data() + at;
      for (int x = 0; x < w; ++x, p += 3) {
        float r = p[0], g = p[1], b = p[2];
        y[x] = static_cast<uint8_t>(0.299f * r + 0.587f * g + 0.114f * b + 0.5f);
        cb[x] = static_cast<uint8_t>(std::clamp(-0.168736f * r - 0.331264f * g + 0.5f * b + 128.5f, 0.0f, 255.0f));
        cr[x] = static_cast<uint8_t>(std::clamp(0.5f * r - 0.418688f * g - 0.081312f * b + 128.5f, 0.0f, 255.0f));
      }
    } else {
      for (int x = 0; x < w; ++x) {
        for (int c = 0; c < n; ++c) s->full[c][at + x] = *p++;
      }
    }
    if (++stripRow == s->rows || d->output_scanline == d->output_height) {
      dctStrip(h, grids, strip++, stripRow, s, dct, masking);
      stripRow = 0;
    }
  }
  // The saved markers live in the image's memory pool, which finishing frees.
  for (jpeg_saved_marker_ptr m = d->marker_list; m != nullptr; m = m->next) {
    markers->push_back({m->marker, std::vector<uint8_t>(m->data, m->data + m->data_length)});
  }
  jpeg_finish_decompress(d);
  return true;
}

bool setUpEncoder(const Header& in, const Settings& s, jpeg_compress_struct* c, ErrorManager* err) {
  if (setjmp(err->jump)) return false;
  c->image_width = static_cast<JDIMENSION>(in.width);
  c->image_height = static_cast<JDIMENSION>(in.height);
  c->input_components = in.components;
  c->in_color_space = in.space;
  jpeg_set_defaults(c);
  if (s.quantTable == 3) {
    // Scaled as the standard tables are, but never clamped to 8 bits: entries
    // above 255 need 16-bit tables, which progressive output allows.
    int scale = jpeg_quality_scaling(s.quality);
    jpeg_add_quant_table(c, 0, kTable3, scale, FALSE);
    jpeg_add_quant_table(c, 1, kTable3, scale, FALSE);
  } else {
    jpeg_set_quality(c, s.quality, FALSE);
  }
  // Table 3 is the same for luma and chroma: one table written instead of two
  // identical ones saves 133 bytes (at quality 67 an entry passes 255, so it is
  // a 16-bit table), a tenth of a thumbnail-sized photo.
  const bool sameTables =
      std::equal(c->quant_tbl_ptrs[0]->quantval, c->quant_tbl_ptrs[0]->quantval + DCTSIZE2,
                 c->quant_tbl_ptrs[1]->quantval);
  for (int ci = 0; ci < c->num_components; ++ci) {
    c->comp_info[ci].h_samp_factor = 1;
    c->comp_info[ci].v_samp_factor = 1;
    if (sameTables) c->comp_info[ci].quant_tbl_no = 0;
  }
  if (c->jpeg_color_space == JCS_YCbCr || c->jpeg_color_space == JCS_YCCK) {
    c->comp_info[0].h_samp_factor = s.hSamp;
    c->comp_info[0].v_samp_factor = s.vSamp;
  }
  c->optimize_coding = TRUE;  // progressive scans need it anyway; -optimize only confirms it

  if (in.jfif) {
    c->write_JFIF_header = TRUE;
    c->JFIF_major_version = in.jfifMajor;
    c->JFIF_minor_version = in.jfifMinor;
    c->density_unit = in.densityUnit;
    c->X_density = in.xDensity;
    c->Y_density = in.yDensity;
  } else if (in.exif) {
    // An Exif file has its APP1 first; do not put a JFIF header before it.
    c->write_JFIF_header = FALSE;
  }
  return true;
}

// Allocates libjpeg's coefficient arrays and lends their rows to `blocks`: the
// DCT is computed into them, quantised in place and written from there. The
// blocks that only pad the picture to whole MCUs are zeroed.
bool allocateCoefficients(const std::vector<Grid>& grids, jpeg_compress_struct* c, ErrorManager* err,
                          jvirt_barray_ptr* arrays, std::vector<Blocks>* blocks) {
  if (setjmp(err->jump)) return false;
  for (int ci = 0; ci < c->num_components; ++ci) {
    const Grid& g = grids[ci];
    arrays[ci] = (*c->mem->request_virt_barray)(reinterpret_cast<j_common_ptr>(c), JPOOL_IMAGE, FALSE,
                                                static_cast<JDIMENSION>(g.wPadded),
                                                static_cast<JDIMENSION>(g.hPadded),
                                                static_cast<JDIMENSION>(c->comp_info[ci].v_samp_factor));
  }
  (*c->mem->realize_virt_arrays)(reinterpret_cast<j_common_ptr>(c));
  for (int ci = 0; ci < c->num_components; ++ci) {
    const Grid& g = grids[ci];
    std::vector<int16_t*> rows;
    for (int by = 0; by < g.hPadded; ++by) {
      // Without a backing store (libjpeg-turbo keeps every array in memory)
      // a row's address never changes once accessed.
      JBLOCKARRAY row = (*c->mem->access_virt_barray)(reinterpret_cast<j_common_ptr>(c), arrays[ci],
                                                      static_cast<JDIMENSION>(by), 1, TRUE);
      int first = by < g.hBlocks ? g.wBlocks : 0;
      for (int bx = first; bx < g.wPadded; ++bx) std::memset(row[0][bx], 0, sizeof(JBLOCK));
      if (by < g.hBlocks) rows.push_back(row[0][0]);
    }
    (*blocks)[ci].Lend(g.wBlocks, std::move(rows));
  }
  return true;
}

bool writeCoefficients(jvirt_barray_ptr* arrays, const std::vector<Marker>& markers, const jpeg_scan_info* script,
                       int scans, jpeg_compress_struct* c, ErrorManager* err, unsigned char** out,
                       unsigned long* outSize) {
  if (setjmp(err->jump)) return false;
  if (script != nullptr) {
    c->scan_info = script;
    c->num_scans = scans;
  } else {
    jpeg_simple_progression(c);
  }
  jpeg_mem_dest(c, out, outSize);
  jpeg_write_coefficients(c, arrays);
  // Every metadata segment goes over in its order (several APP2 segments of
  // one ICC profile included), except the JFIF and Adobe headers that the
  // encoder has just written itself.
  for (const auto& m : markers) {
    if (isMarker(m, JPEG_APP0, "JFIF\0", 5) || isMarker(m, JPEG_APP0 + 14, "Adobe", 5)) continue;
    jpeg_write_marker(c, m.code, m.data.data(), static_cast<unsigned int>(m.data.size()));
  }
  jpeg_finish_compress(c);
  return true;
}

}  // namespace

bool Transcode(std::FILE* in, const Settings& settings, std::vector<uint8_t>* out, std::string* error) {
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
  struct Destroy {
    jpeg_decompress_struct* d;
    jpeg_compress_struct* c;
    ~Destroy() {
      jpeg_destroy_compress(c);
      jpeg_destroy_decompress(d);
    }
  } destroy{&d, &c};

  Header header;
  if (!readHeader(in, &d, &err, &header) || !setUpEncoder(header, settings, &c, &err)) {
    *error = err.message;
    return false;
  }
  const std::vector<Grid> grids = gridsOf(c);
  std::vector<Blocks> dct(grids.size());
  jvirt_barray_ptr arrays[MAX_COMPONENTS];
  if (!allocateCoefficients(grids, &c, &err, arrays, &dct)) {
    *error = err.message;
    return false;
  }
  Strips strips;
  int maxV = 1, widest = 0;
  for (size_t ci = 0; ci < grids.size(); ++ci) {
    maxV = std::max(maxV, grids[ci].fy * c.comp_info[ci].v_samp_factor);
    widest = std::max(widest, grids[ci].width);
  }
  strips.rows = 8 * maxV;
  strips.full.assign(static_cast<size_t>(header.components), std::vector<uint8_t>(size_t(strips.rows) * header.width));
  strips.component.resize(size_t(8) * maxV * widest);
  std::vector<Marker> markers;
  // The first component is always at full resolution: the luma, or the grey.
  MaskingField masking;
  masking.Allocate(grids[0].wBlocks, grids[0].hBlocks);
  if (!decodeToDct(&d, &err, header, grids, &strips, &dct, &masking, &markers)) {
    *error = err.message;
    return false;
  }
  strips = Strips();
  SpreadContrast(&masking);

  std::vector<QuantInput> inputs(dct.size());
  for (int ci = 0; ci < c.num_components; ++ci) {
    const auto& comp = c.comp_info[ci];
    inputs[ci].dct = &dct[ci];
    const JQUANT_TBL* table = c.quant_tbl_ptrs[comp.quant_tbl_no];
    for (int k = 0; k < 64; ++k) inputs[ci].quant[k] = table->quantval[k];
    inputs[ci].dcTable = comp.dc_tbl_no;
    inputs[ci].acTable = comp.ac_tbl_no;
    inputs[ci].masking = &masking;
    inputs[ci].hSpan = grids[ci].fx;
    inputs[ci].vSpan = grids[ci].fy;
    if (c.jpeg_color_space == JCS_YCbCr && ci > 0) {
      inputs[ci].lambdaScale = static_cast<float>(ci == 1 ? kCbLambda : kCrLambda);
      // No libm call here, so that every build writes the same bytes.
      for (int k = 0; k < DCTSIZE2; ++k) {
        const double t = 1.0 + (k % 8 + k / 8) / 14.0;
        inputs[ci].errorWeight[k] = static_cast<float>(k == 0 ? kChromaDcWeight : 1.0 / (t * t));
      }
    }
    if (c.num_components == 1) inputs[ci].lambdaScale = static_cast<float>(kGreyLambda);
  }
  if (settings.trellis) {
    TrellisOptions options;
    options.lambda = kLambda;
    options.masking = kMasking;
    options.maskingKnee = kMaskingKnee;
    options.brightnessMasking = kBrightnessMasking;
    QuantiseTrellis(inputs, options);
  } else {
    QuantisePlain(inputs);
  }
  const std::vector<Blocks>& q = dct;  // now the levels

  std::vector<jpeg_scan_info> script;
  if (settings.searchScans) {
    std::vector<ScanComponent> comps;
    for (int ci = 0; ci < c.num_components; ++ci) {
      const auto& comp = c.comp_info[ci];
      comps.push_back({&q[ci], comp.dc_tbl_no, comp.h_samp_factor, comp.v_samp_factor});
    }
    for (const Scan& s : ChooseScans(comps)) {
      jpeg_scan_info info{};
      info.comps_in_scan = s.compsInScan;
      for (int j = 0; j < s.compsInScan; ++j) info.component_index[j] = s.comp[j];
      info.Ss = s.ss, info.Se = s.se, info.Ah = s.ah, info.Al = s.al;
      script.push_back(info);
    }
  }

  unsigned char* bytes = nullptr;
  unsigned long size = 0;
  bool ok = writeCoefficients(arrays, markers, script.empty() ? nullptr : script.data(),
                              static_cast<int>(script.size()), &c, &err, &bytes, &size);
  if (ok) {
    out->assign(bytes, bytes + size);
  } else {
    *error = err.message;
  }
  std::free(bytes);
  return ok;
}

}  // namespace cjpeg
