// The JPEG size benchmark's helper.
//   jpeg_size_tool gen OUTDIR          camera-like photos as quality-92 4:2:0 JPEGs, and smooth
//                                      and graphics pictures as quality-90 4:2:0 ones (deterministic)
//   jpeg_size_tool save IN OUT.jpg QUALITY 420|444
//                                      a PNG or JPEG saved as a JPEG (grey stays grey), the way a
//                                      camera or phone writes it: with a small Exif segment
//   jpeg_size_tool rgb IN.jpg OUT.rgb  decodes to packed RGB; prints "WIDTH HEIGHT COMPONENTS"
//   jpeg_size_tool compare REF.jpg TEST.jpg
//                                      prints "PSNR SSIM": PSNR over R, G and B, SSIM of the luma
//                                      (11 × 11 Gaussian window, sigma 1.5); fails when libjpeg
//                                      warns about either file
//   jpeg_size_tool bytes FILE.jpg      the file's size without its APP1..APP15 segments (metadata)
//   jpeg_size_tool decode FILE.jpg     decodes the file with libjpeg; fails on any warning
//   jpeg_size_tool preview FILE.jpg    decodes the file as the service makes its previews
//   jpeg_size_tool blocks A.jpg B.jpg [COMPONENT]
//                                      the two files' quantisation decisions block by block (same
//                                      picture, same tables): a map of one character per block
//                                      (' ' both without AC levels, '=' as many, '+' A more, '-' A
//                                      fewer, 'A' only A has any, 'B' only B has any), then totals
// clang-format off
#include <csetjmp>
#include <cstdio>
#include <jpeglib.h>
#include <png.h>
// clang-format on

#include <algorithm>
#include <cmath>
#include <cstdint>
#include <cstdlib>
#include <string>
#include <vector>

#include "common/images.h"
#include "img/thumbnail.h"

namespace {

struct Image {
  int width = 0, height = 0, components = 3;
  std::vector<uint8_t> rgb;
};

// libjpeg's errors and warnings both end the decode: an output that only
// decodes with a warning is a broken output.
struct StrictErrors {
  jpeg_error_mgr pub;
  std::jmp_buf jump;
};

[[noreturn]] void strictExit(j_common_ptr c) {
  char text[JMSG_LENGTH_MAX];
  (*c->err->format_message)(c, text);
  std::fprintf(stderr, "jpeg_size_tool: %s\n", text);
  std::longjmp(reinterpret_cast<StrictErrors*>(c->err)->jump, 1);
}

void strictMessage(j_common_ptr c, int level) {
  if (level < 0) strictExit(c);
}

bool decodeStrict(FILE* f, jpeg_decompress_struct* d, StrictErrors* e, Image* img) {
  if (setjmp(e->jump)) return false;
  jpeg_stdio_src(d, f);
  jpeg_read_header(d, TRUE);
  d->out_color_space = JCS_RGB;
  jpeg_start_decompress(d);
  img->width = static_cast<int>(d->output_width);
  img->height = static_cast<int>(d->output_height);
  img->components = d->num_components;
  img->rgb.resize(size_t(img->width) * img->height * 3);
  while (d->output_scanline < d->output_height) {
    JSAMPROW row = img->rgb.data() + size_t(d->output_scanline) * img->width * 3;
    jpeg_read_scanlines(d, &row, 1);
  }
  jpeg_finish_decompress(d);
  return true;
}

// Opens `path` with a decompressor whose errors and warnings fail the read,
// and hands both to `read`.
template <class Read>
bool withStrictDecoder(const std::string& path, Read&& read) {
  FILE* f = std::fopen(path.c_str(), "rb");
  if (!f) return false;
  jpeg_decompress_struct d{};
  StrictErrors e{};
  d.err = jpeg_std_error(&e.pub);
  e.pub.error_exit = strictExit;
  e.pub.emit_message = strictMessage;
  jpeg_create_decompress(&d);
  bool ok = read(f, &d, &e);
  jpeg_destroy_decompress(&d);
  std::fclose(f);
  return ok;
}

bool readJpeg(const std::string& path, Image* img) {
  return withStrictDecoder(path, [&](FILE* f, jpeg_decompress_struct* d, StrictErrors* e) {
    return decodeStrict(f, d, e, img);
  });
}

// 8-bit RGB or grey: 16-bit samples keep their high byte, palettes are
// expanded, alpha is dropped.
bool readPng(const std::string& path, Image* img) {
  FILE* f = std::fopen(path.c_str(), "rb");
  if (!f) return false;
  png_structp png = png_create_read_struct(PNG_LIBPNG_VER_STRING, nullptr, nullptr, nullptr);
  png_infop info = png_create_info_struct(png);
  if (setjmp(png_jmpbuf(png))) {
    png_destroy_read_struct(&png, &info, nullptr);
    std::fclose(f);
    return false;
  }
  png_init_io(png, f);
  png_read_info(png, info);
  png_set_strip_16(png);
  png_set_strip_alpha(png);
  png_set_packing(png);
  png_set_palette_to_rgb(png);
  png_set_expand_gray_1_2_4_to_8(png);
  png_read_update_info(png, info);
  img->width = static_cast<int>(png_get_image_width(png, info));
  img->height = static_cast<int>(png_get_image_height(png, info));
  img->components = png_get_channels(png, info) >= 3 ? 3 : 1;
  const size_t rowBytes = png_get_rowbytes(png, info);
  std::vector<uint8_t> raw(rowBytes * size_t(img->height));
  std::vector<png_bytep> rows(size_t(img->height));
  for (int y = 0; y < img->height; ++y) rows[size_t(y)] = raw.data() + size_t(y) * rowBytes;
  png_read_image(png, rows.data());
  png_destroy_read_struct(&png, &info, nullptr);
  std::fclose(f);
  img->rgb.resize(size_t(img->width) * img->height * 3);
  for (size_t i = 0; i < size_t(img->width) * img->height; ++i) {
    for (int c = 0; c < 3; ++c) img->rgb[i * 3 + c] = raw[i * (img->components == 3 ? 3 : 1) + (img->components == 3 ? c : 0)];
  }
  return true;
}

// A camera's or phone's JPEG: quality `quality`, chroma at half resolution
// both ways or full, and an Exif segment as they all carry (here only its
// header, so that the metadata path is exercised; it is not counted in sizes).
bool saveJpeg(const std::string& path, const Image& img, int quality, bool subsample) {
  FILE* f = std::fopen(path.c_str(), "wb");
  if (!f) return false;
  jpeg_compress_struct c{};
  jpeg_error_mgr e{};
  c.err = jpeg_std_error(&e);
  jpeg_create_compress(&c);
  jpeg_stdio_dest(&c, f);
  c.image_width = static_cast<JDIMENSION>(img.width);
  c.image_height = static_cast<JDIMENSION>(img.height);
  const bool grey = img.components == 1;
  c.input_components = grey ? 1 : 3;
  c.in_color_space = grey ? JCS_GRAYSCALE : JCS_RGB;
  jpeg_set_defaults(&c);
  jpeg_set_quality(&c, quality, TRUE);
  if (!grey) c.comp_info[0].h_samp_factor = c.comp_info[0].v_samp_factor = subsample ? 2 : 1;
  c.write_JFIF_header = FALSE;
  jpeg_start_compress(&c, TRUE);
  static const uint8_t kExif[] = {'E', 'x', 'i', 'f', 0, 0, 'I', 'I', 42, 0, 8, 0, 0, 0, 0, 0, 0, 0, 0, 0};
  jpeg_write_marker(&c, JPEG_APP0 + 1, kExif, sizeof kExif);
  std::vector<uint8_t> row(size_t(img.width) * 3);
  for (int y = 0; y < img.height; ++y) {
    const uint8_t* p = img.rgb.data() + size_t(y) * img.width * 3;
    if (grey) {
      for (int x = 0; x < img.width; ++x) row[size_t(x)] = p[x * 3];
    } else {
      std::copy(p, p + size_t(img.width) * 3, row.begin());
    }
    JSAMPROW r = row.data();
    jpeg_write_scanlines(&c, &r, 1);
  }
  jpeg_finish_compress(&c);
  jpeg_destroy_compress(&c);
  return std::fclose(f) == 0;
}

// Bytes of a JPEG file without its APP1..APP15 segments, which a re-encoder
// keeps and the reference encoder (fed pixels) cannot: metadata is not what is
// compared. -1 for a file that is not a JPEG.
long bytesWithoutMetadata(const std::string& path) {
  FILE* f = std::fopen(path.c_str(), "rb");
  if (!f) return -1;
  std::vector<uint8_t> b;
  uint8_t buf[65536];
  for (size_t n; (n = std::fread(buf, 1, sizeof buf, f)) > 0;) b.insert(b.end(), buf, buf + n);
  std::fclose(f);
  if (b.size() < 4 || b[0] != 0xFF || b[1] != 0xD8) return -1;
  long size = static_cast<long>(b.size());
  for (size_t at = 2; at + 4 <= b.size();) {
    if (b[at] != 0xFF) return -1;
    const int marker = b[at + 1];
    if (marker == 0xDA) break;  // entropy-coded data from here on
    const size_t len = size_t(b[at + 2]) << 8 | b[at + 3];
    if (marker >= 0xE1 && marker <= 0xEF) size -= static_cast<long>(len + 2);
    at += len + 2;
  }
  return size;
}

bool writeJpeg(const std::string& path, const Image& img, int quality) {
  const size_t stride = size_t(img.width) * 3;
  return bench::WriteJpeg(path, static_cast<uint32_t>(img.width), static_cast<uint32_t>(img.height), quality, false,
                          [&](uint32_t y) { return img.rgb.data() + y * stride; });
}

struct Rng {
  uint64_t s;
  explicit Rng(uint64_t seed) : s(seed * 0x9e3779b97f4a7c15ull + 1) {}
  uint32_t next() {
    s ^= s << 13, s ^= s >> 7, s ^= s << 17;
    return static_cast<uint32_t>(s >> 11);
  }
  double uniform() { return next() / 4294967296.0; }  // [0, 1)
  double gauss() {
    double u = std::max(uniform(), 1e-12), v = uniform();
    return std::sqrt(-2 * std::log(u)) * std::cos(6.283185307179586 * v);
  }
};

// Value noise with octaves whose amplitude falls with frequency, roughly the
// 1/f spectrum of natural scenes.
class Fractal {
 public:
  Fractal(Rng& rng, int octaves, double baseCells) {
    for (int o = 0; o < octaves; ++o) {
      int cells = static_cast<int>(baseCells * (1 << o)) + 2;
      Grid g{cells, std::vector<float>(size_t(cells) * cells), std::pow(0.7, o)};
      for (auto& v : g.v) v = static_cast<float>(rng.uniform() * 2 - 1);
      grids_.push_back(std::move(g));
    }
  }
  double at(double fx, double fy) const {
    double sum = 0;
    for (const auto& g : grids_) {
      double x = fx * (g.n - 2), y = fy * (g.n - 2);
      int ix = static_cast<int>(x), iy = static_cast<int>(y);
      double tx = x - ix, ty = y - iy;
      tx = tx * tx * (3 - 2 * tx), ty = ty * ty * (3 - 2 * ty);
      auto v = [&](int a, int b) { return double(g.v[size_t(b) * g.n + a]); };
      double top = v(ix, iy) * (1 - tx) + v(ix + 1, iy) * tx;
      double bottom = v(ix, iy + 1) * (1 - tx) + v(ix + 1, iy + 1) * tx;
      sum += g.amp * (top * (1 - ty) + bottom * ty);
    }
    return sum;
  }

 private:
  struct Grid {
    int n;
    std::vector<float> v;
    double amp;
  };
  std::vector<Grid> grids_;
};

// A scene: a sky gradient, a fractal landscape line, textured ground, a few
// objects with hard edges and soft shading, then lens blur and sensor noise
// that is stronger in the shadows.
Image camera(int width, int height, uint64_t seed) {
  Rng rng(seed);
  Fractal texture(rng, 9, 3), horizon(rng, 6, 2), colour(rng, 4, 2);
  double skyHue = rng.uniform(), groundHue = rng.uniform();
  struct Disc {
    double x, y, r, cr, cg, cb;
  };
  std::vector<Disc> discs;
  for (int i = 0; i < 6; ++i) {
    discs.push_back({rng.uniform(), 0.3 + 0.6 * rng.uniform(), 0.03 + 0.12 * rng.uniform(), 40 + 200 * rng.uniform(),
                     40 + 200 * rng.uniform(), 40 + 200 * rng.uniform()});
  }
  std::vector<float> lin(size_t(width) * height * 3);
  for (int y = 0; y < height; ++y) {
    double fy = double(y) / height;
    for (int x = 0; x < width; ++x) {
      double fx = double(x) / width;
      double c[3];
      double line = 0.45 + 0.15 * horizon.at(fx, 0.5);
      double t = texture.at(fx, fy), k = colour.at(fx, fy);
      if (fy < line) {
        double g = fy / line;
        c[0] = 120 + 90 * (1 - g) * skyHue + 20 * t;
        c[1] = 150 + 60 * (1 - g) + 15 * t;
        c[2] = 200 + 50 * (1 - g) - 30 * skyHue + 10 * t;
      } else {
        double shade = 0.6 + 0.5 * (fy - line);
        c[0] = shade * (90 + 60 * groundHue + 70 * t + 30 * k);
        c[1] = shade * (100 + 40 * t + 30 * k);
        c[2] = shade * (50 + 40 * (1 - groundHue) + 50 * t);
      }
      for (const auto& d : discs) {
        double dx = (fx - d.x) * width / height, dy = fy - d.y, r2 = dx * dx + dy * dy;
        if (r2 < d.r * d.r) {
          double light = 0.55 + 0.45 * (1 - std::sqrt(r2) / d.r) + 0.15 * t;
          c[0] = d.cr * light, c[1] = d.cg * light, c[2] = d.cb * light;
        }
      }
      for (int ch = 0; ch < 3; ++ch) lin[(size_t(y) * width + x) * 3 + ch] = static_cast<float>(c[ch]);
    }
  }
  // A small separable blur, as a lens and demosaicing leave.
  const float kBlur[3] = {0.2f, 0.6f, 0.2f};
  std::vector<float> tmp(lin.size());
  for (int y = 0; y < height; ++y) {
    for (int x = 0; x < width; ++x) {
      for (int ch = 0; ch < 3; ++ch) {
        float s = 0;
        for (int k = -1; k <= 1; ++k) {
          int xx = std::clamp(x + k, 0, width - 1);
          s += kBlur[k + 1] * lin[(size_t(y) * width + xx) * 3 + ch];
        }
        tmp[(size_t(y) * width + x) * 3 + ch] = s;
      }
    }
  }
  Image img;
  img.width = width, img.height = height;
  img.rgb.resize(lin.size());
  for (int y = 0; y < height; ++y) {
    for (int x = 0; x < width; ++x) {
      double lum = 0;
      for (int ch = 0; ch < 3; ++ch) {
        float s = 0;
        for (int k = -1; k <= 1; ++k) {
          int yy = std::clamp(y + k, 0, height - 1);
          s += kBlur[k + 1] * tmp[(size_t(yy) * width + x) * 3 + ch];
        }
        lin[(size_t(y) * width + x) * 3 + ch] = s;
        lum += s / 3;
      }
      double sigma = 1.0 + 2.5 * (1 - std::min(lum, 255.0) / 255.0);
      double shared = rng.gauss() * sigma;
      for (int ch = 0; ch < 3; ++ch) {
        double v = lin[(size_t(y) * width + x) * 3 + ch] + shared + 0.7 * sigma * rng.gauss();
        img.rgb[(size_t(y) * width + x) * 3 + ch] = static_cast<uint8_t>(std::clamp(std::lround(v), 0L, 255L));
      }
    }
  }
  return img;
}

// Smooth content, where blocking and banding show first: a soft background of
// large defocused blobs, a few bright bokeh discs with soft rims and a shaded
// oval subject, with the faint noise of a clean, well-lit sensor.
Image smooth(int width, int height, uint64_t seed) {
  Rng rng(seed);
  Fractal background(rng, 3, 1.5), tint(rng, 2, 1);
  struct Blob {
    double x, y, r, c[3];
  };
  std::vector<Blob> bokeh;
  for (int i = 0; i < 12; ++i) {
    bokeh.push_back({rng.uniform(), rng.uniform(), 0.02 + 0.06 * rng.uniform(),
                     {180 + 70 * rng.uniform(), 160 + 80 * rng.uniform(), 120 + 100 * rng.uniform()}});
  }
  const double base[3] = {60 + 80 * rng.uniform(), 70 + 80 * rng.uniform(), 80 + 80 * rng.uniform()};
  const double aspect = double(width) / height;
  Image img;
  img.width = width, img.height = height;
  img.rgb.resize(size_t(width) * height * 3);
  for (int y = 0; y < height; ++y) {
    const double fy = double(y) / height;
    for (int x = 0; x < width; ++x) {
      const double fx = double(x) / width;
      const double b = background.at(fx, fy), t = tint.at(fx, fy);
      double c[3] = {base[0] + 60 * b + 25 * t, base[1] + 55 * b - 10 * t, base[2] + 50 * b - 20 * t};
      for (const auto& d : bokeh) {
        const double dx = (fx - d.x) * aspect, dy = fy - d.y, r = std::sqrt(dx * dx + dy * dy) / d.r;
        const double a = 0.45 * std::clamp((1.15 - r) / 0.3, 0.0, 1.0);  // a soft rim
        for (int ch = 0; ch < 3; ++ch) c[ch] += a * (d.c[ch] - c[ch]);
      }
      // The subject: an oval lit from the upper left.
      const double ox = (fx - 0.5) * aspect / 0.22, oy = (fy - 0.52) / 0.32, o = ox * ox + oy * oy;
      if (o < 1.2) {
        const double a = std::clamp((1.2 - o) / 0.25, 0.0, 1.0);
        const double light = 0.75 + 0.35 * (-0.5 * ox - 0.6 * oy) / 1.2 + 0.05 * b;
        const double skin[3] = {225 * light, 180 * light, 150 * light};
        for (int ch = 0; ch < 3; ++ch) c[ch] += a * (skin[ch] - c[ch]);
      }
      const double shared = 0.8 * rng.gauss();
      for (int ch = 0; ch < 3; ++ch) {
        const double v = c[ch] + shared + 0.4 * rng.gauss();
        img.rgb[(size_t(y) * width + x) * 3 + ch] = static_cast<uint8_t>(std::clamp(std::lround(v), 0L, 255L));
      }
    }
  }
  return img;
}

// A screen: flat panels, rows of small glyph-like strokes in dark text on
// light backgrounds, a line chart with a grid, and round icons; no noise.
Image graphics(int width, int height, uint64_t seed) {
  Rng rng(seed);
  Image img;
  img.width = width, img.height = height;
  img.rgb.assign(size_t(width) * height * 3, 246);
  auto put = [&](int x, int y, int r, int g, int b) {
    if (x < 0 || y < 0 || x >= width || y >= height) return;
    uint8_t* p = &img.rgb[(size_t(y) * width + x) * 3];
    p[0] = static_cast<uint8_t>(r), p[1] = static_cast<uint8_t>(g), p[2] = static_cast<uint8_t>(b);
  };
  auto rect = [&](int x0, int y0, int x1, int y1, int r, int g, int b) {
    for (int y = y0; y < y1; ++y) {
      for (int x = x0; x < x1; ++x) put(x, y, r, g, b);
    }
  };
  // Title bar, side bar and a card.
  rect(0, 0, width, 36, 40, 60, 110);
  rect(0, 36, width / 5, height, 232, 234, 238);
  rect(width / 5 + 20, 56, width - 20, height / 2, 255, 255, 255);
  // Text: glyphs of 7 × 11 pixels, each a few strokes picked from a fixed set.
  auto text = [&](int x0, int y0, int x1, int y1, int r, int g, int b) {
    for (int y = y0; y + 11 < y1; y += 18) {
      int x = x0;
      while (x + 8 < x1) {
        const int word = 2 + static_cast<int>(rng.next() % 8);
        for (int k = 0; k < word && x + 8 < x1; ++k, x += 8) {
          const uint32_t strokes = rng.next();
          if (strokes & 1) rect(x, y, x + 1, y + 11, r, g, b);
          if (strokes & 2) rect(x + 5, y + 3, x + 6, y + 11, r, g, b);
          if (strokes & 4) rect(x, y + 3, x + 6, y + 4, r, g, b);
          if (strokes & 8) rect(x, y + 10, x + 6, y + 11, r, g, b);
          if (strokes & 16) {
            for (int i = 0; i < 7; ++i) put(x + i * 6 / 7, y + 4 + i, r, g, b);
          }
          if ((strokes & 31) == 0) rect(x + 2, y + 5, x + 4, y + 11, r, g, b);
        }
        x += 6;
      }
    }
  };
  text(12, 8, width / 3, 30, 250, 250, 250);
  text(16, 60, width / 5 - 10, height - 20, 60, 60, 70);
  text(width / 5 + 40, 76, width - 40, height / 4, 20, 20, 30);
  // A line chart with its grid.
  const int cx0 = width / 5 + 40, cx1 = width - 40, cy0 = height / 2 + 30, cy1 = height - 30;
  rect(cx0, cy0, cx1, cy1, 255, 255, 255);
  for (int gx = cx0; gx < cx1; gx += 60) rect(gx, cy0, gx + 1, cy1, 220, 220, 225);
  for (int gy = cy0; gy < cy1; gy += 40) rect(cx0, gy, cx1, gy + 1, 220, 220, 225);
  const int colours[3][3] = {{220, 60, 50}, {40, 120, 220}, {60, 170, 80}};
  for (const auto& col : colours) {
    double v = 0.5;
    int prevY = -1;
    for (int x = cx0; x < cx1; ++x) {
      v = std::clamp(v + 0.02 * (rng.uniform() - 0.5), 0.05, 0.95);
      const int y = cy1 - static_cast<int>(v * (cy1 - cy0));
      const int lo = prevY < 0 ? y : std::min(y, prevY), hi = prevY < 0 ? y : std::max(y, prevY);
      rect(x, lo - 1, x + 1, hi + 2, col[0], col[1], col[2]);
      prevY = y;
    }
  }
  // Round icons with a smooth edge.
  for (int i = 0; i < 8; ++i) {
    const double ix = 36 + i * 44, iy = height / 2.0 - 40, rad = 15;
    const int col[3] = {static_cast<int>(rng.next() % 200), static_cast<int>(rng.next() % 200), 200};
    for (int y = static_cast<int>(iy - rad - 1); y <= iy + rad + 1; ++y) {
      for (int x = static_cast<int>(ix - rad - 1); x <= ix + rad + 1; ++x) {
        if (x < 0 || y < 0 || x >= width || y >= height) continue;
        const double a = std::clamp(rad + 0.5 - std::hypot(x - ix, y - iy), 0.0, 1.0);
        uint8_t* p = &img.rgb[(size_t(y) * width + x) * 3];
        for (int ch = 0; ch < 3; ++ch) p[ch] = static_cast<uint8_t>(std::lround(p[ch] + a * (col[ch] - p[ch])));
      }
    }
  }
  return img;
}

std::vector<double> luma(const Image& img) {
  std::vector<double> y(size_t(img.width) * img.height);
  for (size_t i = 0; i < y.size(); ++i) {
    y[i] = 0.299 * img.rgb[i * 3] + 0.587 * img.rgb[i * 3 + 1] + 0.114 * img.rgb[i * 3 + 2];
  }
  return y;
}

// Separable Gaussian filter with clamped edges.
std::vector<double> gaussian(const std::vector<double>& in, int w, int h) {
  double k[11], sum = 0;
  for (int i = 0; i < 11; ++i) sum += k[i] = std::exp(-(i - 5) * (i - 5) / (2 * 1.5 * 1.5));
  for (double& v : k) v /= sum;
  std::vector<double> tmp(in.size()), out(in.size());
  for (int y = 0; y < h; ++y) {
    for (int x = 0; x < w; ++x) {
      double s = 0;
      for (int i = 0; i < 11; ++i) s += k[i] * in[size_t(y) * w + std::clamp(x + i - 5, 0, w - 1)];
      tmp[size_t(y) * w + x] = s;
    }
  }
  for (int y = 0; y < h; ++y) {
    for (int x = 0; x < w; ++x) {
      double s = 0;
      for (int i = 0; i < 11; ++i) s += k[i] * tmp[size_t(std::clamp(y + i - 5, 0, h - 1)) * w + x];
      out[size_t(y) * w + x] = s;
    }
  }
  return out;
}

double ssim(const Image& a, const Image& b) {
  const int w = a.width, h = a.height;
  std::vector<double> x = luma(a), y = luma(b), xx(x.size()), yy(x.size()), xy(x.size());
  for (size_t i = 0; i < x.size(); ++i) xx[i] = x[i] * x[i], yy[i] = y[i] * y[i], xy[i] = x[i] * y[i];
  auto mx = gaussian(x, w, h), my = gaussian(y, w, h);
  auto sxx = gaussian(xx, w, h), syy = gaussian(yy, w, h), sxy = gaussian(xy, w, h);
  const double c1 = (0.01 * 255) * (0.01 * 255), c2 = (0.03 * 255) * (0.03 * 255);
  double total = 0;
  for (size_t i = 0; i < x.size(); ++i) {
    double vx = sxx[i] - mx[i] * mx[i], vy = syy[i] - my[i] * my[i], cov = sxy[i] - mx[i] * my[i];
    total += (2 * mx[i] * my[i] + c1) * (2 * cov + c2) / ((mx[i] * mx[i] + my[i] * my[i] + c1) * (vx + vy + c2));
  }
  return total / double(x.size());
}

double psnr(const Image& a, const Image& b) {
  double se = 0;
  for (size_t i = 0; i < a.rgb.size(); ++i) {
    double d = double(a.rgb[i]) - b.rgb[i];
    se += d * d;
  }
  double mse = se / double(a.rgb.size());
  return mse == 0 ? 99.0 : 10 * std::log10(255.0 * 255.0 / mse);
}

// One component's quantised levels, block by block in natural order.
struct Levels {
  int wBlocks = 0, hBlocks = 0;
  std::vector<JCOEF> coef;
};

bool readLevelsStrict(FILE* f, jpeg_decompress_struct* d, StrictErrors* e, int comp, Levels* out) {
  if (setjmp(e->jump)) return false;
  jpeg_stdio_src(d, f);
  jpeg_read_header(d, TRUE);
  jvirt_barray_ptr* arrays = jpeg_read_coefficients(d);
  if (comp < 0 || comp >= d->num_components) {
    std::fprintf(stderr, "jpeg_size_tool: no component %d\n", comp);
    return false;
  }
  const jpeg_component_info& c = d->comp_info[comp];
  out->wBlocks = static_cast<int>(c.width_in_blocks), out->hBlocks = static_cast<int>(c.height_in_blocks);
  for (int by = 0; by < out->hBlocks; ++by) {
    JBLOCKARRAY row = (*d->mem->access_virt_barray)(reinterpret_cast<j_common_ptr>(d), arrays[comp],
                                                    static_cast<JDIMENSION>(by), 1, FALSE);
    for (int bx = 0; bx < out->wBlocks; ++bx) out->coef.insert(out->coef.end(), row[0][bx], row[0][bx] + DCTSIZE2);
  }
  jpeg_finish_decompress(d);
  return true;
}

bool readLevels(const std::string& path, int comp, Levels* out) {
  return withStrictDecoder(path, [&](FILE* f, jpeg_decompress_struct* d, StrictErrors* e) {
    return readLevelsStrict(f, d, e, comp, out);
  });
}

int compareBlocks(const Levels& a, const Levels& b) {
  if (a.wBlocks != b.wBlocks || a.hBlocks != b.hBlocks) {
    std::fprintf(stderr, "jpeg_size_tool: the components differ in size\n");
    return 1;
  }
  long levels[2] = {0, 0}, empty[2] = {0, 0}, dcDiffer = 0, more = 0, fewer = 0;
  std::string line;
  for (int by = 0; by < a.hBlocks; ++by) {
    line.clear();
    for (int bx = 0; bx < a.wBlocks; ++bx) {
      const size_t at = (size_t(by) * a.wBlocks + bx) * DCTSIZE2;
      int n[2] = {0, 0};
      for (int k = 1; k < DCTSIZE2; ++k) n[0] += a.coef[at + k] != 0, n[1] += b.coef[at + k] != 0;
      for (int i = 0; i < 2; ++i) levels[i] += n[i], empty[i] += n[i] == 0;
      dcDiffer += a.coef[at] != b.coef[at];
      more += n[0] > n[1], fewer += n[0] < n[1];
      line += n[0] == 0 && n[1] == 0 ? ' '
              : n[1] == 0            ? 'A'
              : n[0] == 0            ? 'B'
              : n[0] == n[1]         ? '='
              : n[0] > n[1]          ? '+'
                                     : '-';
    }
    std::printf("|%s|\n", line.c_str());
  }
  std::printf("blocks %d; AC levels A %ld, B %ld; blocks without AC levels A %ld, B %ld; "
              "A more levels in %ld blocks, fewer in %ld; DC levels differ in %ld\n",
              a.wBlocks * a.hBlocks, levels[0], levels[1], empty[0], empty[1], more, fewer, dcDiffer);
  return 0;
}

}  // namespace

int main(int argc, char** argv) {
  std::string cmd = argc > 1 ? argv[1] : "";
  if (cmd == "gen" && argc == 3) {
    // Sizes from 2 to 12 megapixels, landscape and portrait.
    const int sizes[][2] = {{1920, 1080}, {2048, 1536}, {1536, 2048}, {3000, 2000}, {3264, 2448}, {4000, 3000}};
    for (int i = 0; i < 6; ++i) {
      std::string path = std::string(argv[2]) + "/camera-" + std::to_string(i + 1) + ".jpg";
      if (!writeJpeg(path, camera(sizes[i][0], sizes[i][1], uint64_t(i) + 7), 92)) return 1;
    }
    const std::string dir = argv[2];
    if (!saveJpeg(dir + "/smooth-1.jpg", smooth(1600, 1200, 21), 90, true) ||
        !saveJpeg(dir + "/smooth-2.jpg", smooth(2400, 1600, 22), 90, true) ||
        !saveJpeg(dir + "/graphics-1.jpg", graphics(1280, 800, 31), 90, true) ||
        !saveJpeg(dir + "/graphics-2.jpg", graphics(1920, 1080, 32), 90, true)) {
      return 1;
    }
    return 0;
  }
  if (cmd == "save" && argc == 6) {
    const std::string in = argv[2], sampling = argv[5];
    const int quality = std::atoi(argv[4]);
    Image img;
    const bool png = in.size() > 4 && in.compare(in.size() - 4, 4, ".png") == 0;
    if (!(png ? readPng(in, &img) : readJpeg(in, &img))) return 1;
    if (img.components != 1) img.components = 3;
    if (quality < 1 || quality > 100 || (sampling != "420" && sampling != "444")) return 2;
    return saveJpeg(argv[3], img, quality, sampling == "420") ? 0 : 1;
  }
  if (cmd == "bytes" && argc == 3) {
    const long n = bytesWithoutMetadata(argv[2]);
    if (n < 0) return 1;
    std::printf("%ld\n", n);
    return 0;
  }
  if (cmd == "decode" && argc == 3) {
    Image img;
    return readJpeg(argv[2], &img) ? 0 : 1;
  }
  if (cmd == "preview" && argc == 3) {
    auto res = img::MakeThumbnail(argv[2]);
    if (!res.err.Ok()) {
      std::fprintf(stderr, "jpeg_size_tool: preview of %s: %s\n", argv[2], res.err.Message().c_str());
      return 1;
    }
    return 0;
  }
  if (cmd == "rgb" && argc == 4) {
    Image img;
    if (!readJpeg(argv[2], &img)) return 1;
    FILE* f = std::fopen(argv[3], "wb");
    if (!f || std::fwrite(img.rgb.data(), 1, img.rgb.size(), f) != img.rgb.size() || std::fclose(f) != 0) return 1;
    std::printf("%d %d %d\n", img.width, img.height, img.components);
    return 0;
  }
  if (cmd == "compare" && argc == 4) {
    Image ref, test;
    if (!readJpeg(argv[2], &ref) || !readJpeg(argv[3], &test)) return 1;
    if (ref.width != test.width || ref.height != test.height) {
      std::fprintf(stderr, "jpeg_size_tool: %s and %s differ in size\n", argv[2], argv[3]);
      return 1;
    }
    std::printf("%.4f %.6f\n", psnr(ref, test), ssim(ref, test));
    return 0;
  }
  if (cmd == "blocks" && (argc == 4 || argc == 5)) {
    const int comp = argc == 5 ? std::atoi(argv[4]) : 0;
    Levels a, b;
    if (!readLevels(argv[2], comp, &a) || !readLevels(argv[3], comp, &b)) return 1;
    return compareBlocks(a, b);
  }
  std::fprintf(stderr,
               "usage: jpeg_size_tool gen OUTDIR | save IN OUT.jpg QUALITY 420|444 | rgb IN.jpg OUT.rgb |\n"
               "       compare REF.jpg TEST.jpg | bytes FILE.jpg | decode FILE.jpg | preview FILE.jpg |\n"
               "       blocks A.jpg B.jpg [COMPONENT]\n");
  return 2;
}
