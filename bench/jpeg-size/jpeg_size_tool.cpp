// The JPEG size benchmark's helper.
//   jpeg_size_tool gen OUTDIR          camera-like photos as quality-92 4:2:0 JPEGs (deterministic)
//   jpeg_size_tool rgb IN.jpg OUT.rgb  decodes to packed RGB; prints "WIDTH HEIGHT COMPONENTS"
//   jpeg_size_tool compare REF.jpg TEST.jpg
//                                      prints "PSNR SSIM": PSNR over R, G and B, SSIM of the luma
//                                      (11 × 11 Gaussian window, sigma 1.5)
// clang-format off
#include <cstdio>
#include <jpeglib.h>
// clang-format on

#include <algorithm>
#include <cmath>
#include <cstdint>
#include <cstdlib>
#include <string>
#include <vector>

#include "common/images.h"

namespace {

struct Image {
  int width = 0, height = 0, components = 3;
  std::vector<uint8_t> rgb;
};

bool readJpeg(const std::string& path, Image* img) {
  FILE* f = std::fopen(path.c_str(), "rb");
  if (!f) return false;
  jpeg_decompress_struct d{};
  jpeg_error_mgr e{};
  d.err = jpeg_std_error(&e);
  jpeg_create_decompress(&d);
  jpeg_stdio_src(&d, f);
  jpeg_read_header(&d, TRUE);
  d.out_color_space = JCS_RGB;
  jpeg_start_decompress(&d);
  img->width = static_cast<int>(d.output_width);
  img->height = static_cast<int>(d.output_height);
  img->components = d.num_components;
  img->rgb.resize(size_t(img->width) * img->height * 3);
  while (d.output_scanline < d.output_height) {
    JSAMPROW row = img->rgb.data() + size_t(d.output_scanline) * img->width * 3;
    jpeg_read_scanlines(&d, &row, 1);
  }
  jpeg_finish_decompress(&d);
  jpeg_destroy_decompress(&d);
  std::fclose(f);
  return true;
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
  std::fprintf(stderr, "usage: jpeg_size_tool gen OUTDIR | rgb IN.jpg OUT.rgb | compare REF.jpg TEST.jpg\n");
  return 2;
}
