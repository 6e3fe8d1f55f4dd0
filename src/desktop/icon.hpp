// The application icon, drawn by code at any size and encoded as PNG.
//
// The picture is a dark square with rounded corners carrying a light glyph (a
// vertical bar with a ring-shaped bowl joined to its upper right) and a small
// amber square with cut corners above the bar. Shapes are polygons in a design
// plane; the icon shows the 320 x 320 square of that plane whose top left
// corner is (96, 50). Every pixel averages a 4 x 4 grid of samples.
//
// Drawing is deterministic: the same size always gives the same pixels and the
// same PNG bytes. The program draws the 128 px PNG once and keeps it.
#pragma once

#include <array>
#include <cstddef>
#include <cstdint>
#include <span>
#include <vector>

namespace brisel::icon {

struct Pixel {
  std::uint8_t r = 0;
  std::uint8_t g = 0;
  std::uint8_t b = 0;
  std::uint8_t a = 0;
  bool operator==(const Pixel&) const = default;
};

// An n x n image, 8-bit RGBA with premultiplied alpha, rows top to bottom.
struct Image {
  int size = 0;
  std::vector<std::uint8_t> rgba;  // 4 * size * size bytes

  // Precondition: 0 <= row, col < size.
  Pixel at(int row, int col) const {
    const std::size_t o =
        (static_cast<std::size_t>(row) * static_cast<std::size_t>(size) + col) * 4;
    return Pixel{rgba[o], rgba[o + 1], rgba[o + 2], rgba[o + 3]};
  }
};

// Draws the icon at n x n pixels. n <= 0 gives an empty image (size 0).
Image image(int n);

// The PNG encoding of image(n): 8 bits per channel, RGBA (colour type 6) with
// straight alpha, not interlaced, default compression. Encoding failures are
// not reported: the bytes produced until the failure are returned, so n <= 0
// (which a PNG cannot hold) gives no bytes.
std::vector<std::uint8_t> png(int n);

namespace detail {

// Region numbers returned by region().
inline constexpr int kOutside = 0;
inline constexpr int kBackground = 1;
inline constexpr int kGlyph = 2;
inline constexpr int kAccent = 3;

struct Point {
  double x = 0;
  double y = 0;
};

// Even-odd crossing test of the design point (x, y) against a closed polygon.
// Both comparisons are strict, so of a horizontal or vertical edge pair the
// top and left edges count as inside, the bottom and right edges as outside.
bool inside(std::span<const Point> polygon, double x, double y);

// Region (kOutside..kAccent) of the point (x, y) in normalised icon
// coordinates: 0..1, x to the right, y downwards. Points exactly on the
// rounded outline are inside it.
int region(double x, double y);

// The premultiplied pixel for sample counts per region (indexed by region
// number, 16 in total): colours averaged over the covered samples, scaled by
// the covered fraction, every channel truncated towards zero.
Pixel blend(const std::array<int, 4>& counts);

}  // namespace detail
}  // namespace brisel::icon
