#include "desktop/icon.hpp"

#include <png.h>

#include <algorithm>
#include <csetjmp>
#include <new>

namespace brisel::icon {
namespace detail {
namespace {

// Shapes in design coordinates, each closed from its last vertex to its first.
constexpr std::array<Point, 8> kDot{
    {{196, 96}, {216, 96}, {224, 104}, {224, 124}, {216, 132}, {196, 132}, {188, 124}, {188, 104}}};
constexpr std::array<Point, 5> kBar{{{189, 151}, {219, 151}, {219, 326}, {201, 326}, {189, 314}}};
constexpr std::array<Point, 6> kBowlOutline{
    {{204, 151}, {304.21, 151}, {337, 183.79}, {337, 252.21}, {304.21, 285}, {204, 285}}};
constexpr std::array<Point, 6> kBowlHole{
    {{204, 181}, {291.79, 181}, {307, 196.21}, {307, 239.79}, {291.79, 255}, {204, 255}}};

// Corner radius of the rounded square, as a fraction of the side.
constexpr double kCornerRadius = 0.225;

// The icon shows the design square with top left (96, 50) and side 320.
constexpr double kDesignLeft = 96;
constexpr double kDesignTop = 50;
constexpr double kDesignSide = 320;

// Colours of regions 1..3 (index 0 unused: outside is transparent).
constexpr std::array<std::array<double, 3>, 4> kColours{{
    {0, 0, 0},
    {7, 11, 20},
    {233, 238, 248},
    {242, 181, 68},
}};

}  // namespace

bool inside(std::span<const Point> polygon, double x, double y) {
  bool in = false;
  const std::size_t count = polygon.size();
  for (std::size_t i = 0, j = count - 1; i < count; j = i++) {
    const Point& a = polygon[i];
    const Point& b = polygon[j];
    if ((a.y > y) != (b.y > y) && x < (b.x - a.x) * (y - a.y) / (b.y - a.y) + a.x) in = !in;
  }
  return in;
}

int region(double x, double y) {
  constexpr double r = kCornerRadius;
  // Distance past the straight part of the border, per axis; only in the
  // corner areas are both non-zero.
  const double dx = std::max(r - x, std::max(0.0, x - (1 - r)));
  const double dy = std::max(r - y, std::max(0.0, y - (1 - r)));
  if (dx * dx + dy * dy > r * r) return kOutside;

  const double px = kDesignLeft + kDesignSide * x;
  const double py = kDesignTop + kDesignSide * y;
  if (inside(kDot, px, py)) return kAccent;
  if (inside(kBar, px, py)) return kGlyph;
  if (!inside(kBowlOutline, px, py)) return kBackground;
  if (inside(kBowlHole, px, py)) return kBackground;
  return kGlyph;
}

Pixel blend(const std::array<int, 4>& counts) {
  const int covered = counts[kBackground] + counts[kGlyph] + counts[kAccent];
  if (covered <= 0) return Pixel{};
  const double coverage = covered * 0.0625;
  std::array<std::uint8_t, 3> channel{};
  for (std::size_t c = 0; c < 3; ++c) {
    const double average =
        (counts[kBackground] * kColours[kBackground][c] + counts[kGlyph] * kColours[kGlyph][c] +
         counts[kAccent] * kColours[kAccent][c]) /
        covered;
    channel[c] = static_cast<std::uint8_t>(average * coverage);
  }
  return Pixel{channel[0], channel[1], channel[2], static_cast<std::uint8_t>(coverage * 255)};
}

}  // namespace detail

Image image(int n) {
  Image img;
  if (n <= 0) return img;
  img.size = n;
  const std::size_t side = static_cast<std::size_t>(n);
  img.rgba.resize(side * side * 4);
  for (int i = 0; i < n; ++i) {
    for (int j = 0; j < n; ++j) {
      std::array<int, 4> counts{};
      for (int k = 0; k < 4; ++k) {
        for (int l = 0; l < 4; ++l) {
          const double x = (j + (l + 0.5) * 0.25) / n;
          const double y = (i + (k + 0.5) * 0.25) / n;
          ++counts[detail::region(x, y)];
        }
      }
      const Pixel p = detail::blend(counts);
      const std::size_t o = (static_cast<std::size_t>(i) * side + j) * 4;
      img.rgba[o] = p.r;
      img.rgba[o + 1] = p.g;
      img.rgba[o + 2] = p.b;
      img.rgba[o + 3] = p.a;
    }
  }
  return img;
}

namespace {

void on_png_error(png_structp p, png_const_charp) {
  png_longjmp(p, 1);
}
void on_png_warning(png_structp, png_const_charp) {}

void append_bytes(png_structp p, png_bytep data, png_size_t length) {
  auto* out = static_cast<std::vector<std::uint8_t>*>(png_get_io_ptr(p));
  bool failed = false;
  try {
    out->insert(out->end(), data, data + length);
  } catch (const std::bad_alloc&) {
    failed = true;
  }
  // Leave the handler before jumping out: longjmp must not cross a live exception.
  if (failed) png_error(p, "out of memory");
}

void flush_nothing(png_structp) {}

// libpng reports errors by longjmp back here, so this frame and the libpng
// frames below it hold no objects with destructors.
void encode(png_structp p, png_infop info, std::vector<std::uint8_t>* out, int size,
            png_bytepp rows) {
  if (setjmp(png_jmpbuf(p))) return;
  png_set_write_fn(p, out, append_bytes, flush_nothing);
  png_set_IHDR(p, info, static_cast<png_uint_32>(size), static_cast<png_uint_32>(size), 8,
               PNG_COLOR_TYPE_RGBA, PNG_INTERLACE_NONE, PNG_COMPRESSION_TYPE_DEFAULT,
               PNG_FILTER_TYPE_DEFAULT);
  png_write_info(p, info);
  png_write_image(p, rows);
  png_write_end(p, nullptr);
}

}  // namespace

std::vector<std::uint8_t> png(int n) {
  Image img = image(n);

  // PNG stores straight alpha: divide the colours by the alpha again,
  // rounding to nearest so that premultiplying the result gives the drawn
  // pixel back exactly.
  for (std::size_t o = 0; o + 3 < img.rgba.size(); o += 4) {
    const unsigned a = img.rgba[o + 3];
    if (a == 0 || a == 255) continue;
    for (std::size_t c = 0; c < 3; ++c) {
      const unsigned straight = (img.rgba[o + c] * 255u + a / 2) / a;
      img.rgba[o + c] = static_cast<std::uint8_t>(std::min(straight, 255u));
    }
  }

  std::vector<png_bytep> rows(static_cast<std::size_t>(img.size));
  for (std::size_t i = 0; i < rows.size(); ++i) {
    rows[i] = img.rgba.data() + i * rows.size() * 4;
  }

  std::vector<std::uint8_t> out;
  png_structp p =
      png_create_write_struct(PNG_LIBPNG_VER_STRING, nullptr, on_png_error, on_png_warning);
  if (p == nullptr) return out;
  png_infop info = png_create_info_struct(p);
  if (info != nullptr) encode(p, info, &out, img.size, rows.data());
  png_destroy_write_struct(&p, info != nullptr ? &info : nullptr);
  return out;
}

}  // namespace brisel::icon
