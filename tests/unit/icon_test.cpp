/*
 * Checks the icon drawing in layers: the point-in-polygon test, the region that a normalised point
 * falls in, the blend of sixteen sample counts into one pixel, then whole images and their PNG
 * bytes. Coordinates run from 0 to 1 across the icon, and nx and ny convert design points to them.
 * Drawn pixels hold colour premultiplied by alpha while the PNG stores straight alpha, so the
 * decoding test has to premultiply again before it compares the two.
 */
#include "desktop/icon.hpp"

#include <gtest/gtest.h>
#include <png.h>

#include <cmath>
#include <cstdlib>
#include <fstream>
#include <ostream>
#include <vector>

namespace brisel::icon {
// How gtest prints a pixel in failure messages.
void PrintTo(const Pixel& p, std::ostream* os) {
  *os << "(" << int(p.r) << ", " << int(p.g) << ", " << int(p.b) << ", " << int(p.a) << ")";
}
}  // namespace brisel::icon

namespace {

using brisel::icon::Pixel;
using brisel::icon::detail::Point;

// Colour premultiplied by alpha 0 is 0 too, so a pixel wholly outside the outline is all zeros.
constexpr Pixel kTransparent{0, 0, 0, 0};
// At alpha 255 premultiplied and straight colour are equal, so the opaque constants can be written
// as plain colours.
constexpr Pixel kOpaqueBackground{7, 11, 20, 255};
constexpr Pixel kOpaqueGlyph{233, 238, 248, 255};
constexpr Pixel kOpaqueAccent{242, 181, 68, 255};

// Normalised icon coordinates of a design-plane point.
double nx(double x) {
  // The design square starts at x 96 and is 320 wide: 96 maps to 0, 416 to 1, and the dot's 206 to
  // 110 / 320 = 0.34375.
  return (x - 96) / 320;
}
double ny(double y) {
  // Same scale, but the square starts at y 50, so 114 maps to 64 / 320 = 0.2 and 370 to 1.
  return (y - 50) / 320;
}

// Borders are half-open: points on the left and top edges count as inside, points on the right and
// bottom edges do not. Of two upright rectangles side by side, just one therefore owns a point on
// the shared edge.
TEST(IconInside, StrictComparisonsDecideBorderPoints) {
  const std::vector<Point> square{{0, 0}, {10, 0}, {10, 10}, {0, 10}};
  // A concave "L": the notch at the upper right is outside.
  const std::vector<Point> ell{{0, 0}, {4, 0}, {4, 6}, {10, 6}, {10, 10}, {0, 10}};
  struct Case {
    const std::vector<Point>* polygon;
    double x, y;
    bool in;
  };
  const Case cases[] = {
      {&square, 5, 5, true},   {&square, -1, 5, false}, {&square, 11, 5, false},
      {&square, 5, -1, false}, {&square, 5, 11, false}, {&square, 0, 5, true},  // left edge
      {&square, 10, 5, false},                                                  // right edge
      {&square, 5, 0, true},                                                    // top edge
      {&square, 5, 10, false},                                                  // bottom edge
      {&ell, 2, 2, true},      {&ell, 7, 3, false},     {&ell, 7, 8, true},
      {&ell, 4, 3, false},  // right edge of the upright part
  };
  for (const Case& c : cases) {
    EXPECT_EQ(brisel::icon::detail::inside(*c.polygon, c.x, c.y), c.in)
        << "(" << c.x << ", " << c.y << ")";
  }
  // A polygon without corners contains nothing, not even the origin.
  EXPECT_FALSE(brisel::icon::detail::inside({}, 0, 0));
}

// Points lie close to a border or where shapes overlap, so a changed order of the region checks
// shows up. The corner radius is 0.225: (0.07, 0.07) is 0.155 * sqrt(2) = 0.219 from the arc's
// centre and inside, (0.06, 0.06) is 0.233 away and outside. The bar wins over the bowl's hole.
TEST(IconRegion, OutlineAndShapePrecedence) {
  using namespace brisel::icon::detail;
  struct Case {
    const char* what;
    double x, y;
    int region;
  };
  const Case cases[] = {
      {"top left corner", 0, 0, kOutside},
      {"bottom right corner", 1, 1, kOutside},
      {"on the outline, where the corner arc meets the left side", 0, 0.225, kBackground},
      {"just above that point", 0, 0.2249, kOutside},
      {"middle of the top border", 0.5, 0, kBackground},
      {"middle of the corner arc, just inside", 0.07, 0.07, kBackground},
      {"middle of the corner arc, just outside", 0.06, 0.06, kOutside},
      {"dot", nx(206), ny(114), kAccent},
      {"bar", nx(200), ny(300), kGlyph},
      {"cut corner at the foot of the bar", nx(190), ny(324), kBackground},
      {"bar over the left end of the hole", nx(210), ny(218), kGlyph},
      {"bowl hole", nx(250), ny(218), kBackground},
      {"ring, right side", nx(320), ny(218), kGlyph},
      {"ring, top", nx(250), ny(160), kGlyph},
      {"outside the cut upper right corner of the bowl", nx(335), ny(153), kBackground},
      {"beside the bowl", nx(350), ny(218), kBackground},
  };
  for (const Case& c : cases) EXPECT_EQ(region(c.x, c.y), c.region) << c.what;
}

// The counts are samples out of 16 that fell outside, on background, on glyph and on accent, in
// that order. Outside samples add neither colour nor alpha, which is what makes the result
// premultiplied. Half background and half glyph give red (7 * 8 + 233 * 8) / 16 = 120.
TEST(IconBlend, CountsToPremultipliedPixel) {
  struct Case {
    std::array<int, 4> counts;
    Pixel want;
  };
  const Case cases[] = {
      {{16, 0, 0, 0}, kTransparent},
      {{0, 16, 0, 0}, kOpaqueBackground},
      {{0, 0, 16, 0}, kOpaqueGlyph},
      {{0, 0, 0, 16}, kOpaqueAccent},
      // Alpha 127.5 and colours 3.5, 5.5, 10: truncated, not rounded.
      {{8, 8, 0, 0}, {3, 5, 10, 127}},
      // Green average 124.5 is truncated.
      {{0, 8, 8, 0}, {120, 124, 134, 255}},
  };
  for (const Case& c : cases) {
    EXPECT_EQ(brisel::icon::detail::blend(c.counts), c.want)
        << c.counts[0] << "/" << c.counts[1] << "/" << c.counts[2] << "/" << c.counts[3];
  }
}

// The pixels sit well within their shapes, so sampling does not blur them. Row 25, column 44 is
// centred near x 0.348, y 0.199, beside the dot's design point at (0.344, 0.2). Rows come first
// here, while region() takes x first.
TEST(IconImage, KnownPixelsAt128) {
  const brisel::icon::Image img = brisel::icon::image(128);
  ASSERT_EQ(img.size, 128);
  ASSERT_EQ(img.rgba.size(), 128u * 128u * 4u);
  struct Case {
    const char* what;
    int row, col;
    Pixel want;
  };
  const Case cases[] = {
      {"top left corner", 0, 0, kTransparent},
      {"top right corner", 0, 127, kTransparent},
      {"bottom left corner", 127, 0, kTransparent},
      {"bottom right corner", 127, 127, kTransparent},
      {"middle of the left border", 64, 0, kOpaqueBackground},
      {"dot", 25, 44, kOpaqueAccent},
      {"bar", 70, 43, kOpaqueGlyph},
      {"bowl hole", 67, 66, kOpaqueBackground},
      {"ring, right side", 67, 90, kOpaqueGlyph},
  };
  for (const Case& c : cases) EXPECT_EQ(img.at(c.row, c.col), c.want) << c.what;
}

TEST(IconImage, SizeGivesDimensions) {
  // Zero and negative sizes give an empty image with size 0, not an error.
  for (int n : {-5, 0}) {
    const brisel::icon::Image img = brisel::icon::image(n);
    EXPECT_EQ(img.size, 0) << n;
    EXPECT_TRUE(img.rgba.empty()) << n;
  }
  for (int n : {1, 7}) {
    const brisel::icon::Image img = brisel::icon::image(n);
    EXPECT_EQ(img.size, n);
    EXPECT_EQ(img.rgba.size(), static_cast<std::size_t>(n * n * 4));
  }
  EXPECT_TRUE(brisel::icon::png(0).empty());
}

// Reads four bytes, most significant first, as PNG stores its integers. The caller must make sure
// that at + 3 is within the vector. Widening before the shift keeps a high byte out of int's sign
// bit.
std::uint32_t be32(const std::vector<std::uint8_t>& b, std::size_t at) {
  return (std::uint32_t{b[at]} << 24) | (std::uint32_t{b[at + 1]} << 16) |
         (std::uint32_t{b[at + 2]} << 8) | b[at + 3];
}

TEST(IconPng, DecodesToSamePixelsWithStraightAlpha) {
  const std::vector<std::uint8_t> bytes = brisel::icon::png(128);
  // Signature and IHDR take 8 + 4 + 4 + 13 + 4 = 33 bytes, so this guards the fixed offsets read
  // below.
  ASSERT_GT(bytes.size(), 33u);

  // The IHDR chunk follows the 8-byte signature: length, type, width, height,
  // bit depth, colour type, compression, filter, interlace.
  EXPECT_EQ(be32(bytes, 8), 13u);
  EXPECT_EQ(std::string(bytes.begin() + 12, bytes.begin() + 16), "IHDR");
  EXPECT_EQ(be32(bytes, 16), 128u);
  EXPECT_EQ(be32(bytes, 20), 128u);
  EXPECT_EQ(bytes[24], 8);
  EXPECT_EQ(bytes[25], PNG_COLOR_TYPE_RGBA);
  EXPECT_EQ(bytes[28], PNG_INTERLACE_NONE);

  png_image decoded{};
  // libpng's simplified reader refuses a struct whose version is not set, and needs the rest
  // zeroed.
  decoded.version = PNG_IMAGE_VERSION;
  ASSERT_TRUE(png_image_begin_read_from_memory(&decoded, bytes.data(), bytes.size()))
      << decoded.message;
  EXPECT_EQ(decoded.width, 128u);
  EXPECT_EQ(decoded.height, 128u);
  // Reading the header fills in the file's own format. RGBA has to be chosen before
  // PNG_IMAGE_SIZE, which computes 128 * 128 * 4 = 65536 bytes from it.
  decoded.format = PNG_FORMAT_RGBA;
  std::vector<std::uint8_t> straight(PNG_IMAGE_SIZE(decoded));
  ASSERT_TRUE(png_image_finish_read(&decoded, nullptr, straight.data(), 0, nullptr))
      << decoded.message;

  const brisel::icon::Image img = brisel::icon::image(128);
  ASSERT_EQ(straight.size(), img.rgba.size());
  int partial = 0;
  for (int row = 0; row < 128; ++row) {
    for (int col = 0; col < 128; ++col) {
      const Pixel want = img.at(row, col);
      const std::size_t o = (static_cast<std::size_t>(row) * 128 + col) * 4;
      const Pixel got{straight[o], straight[o + 1], straight[o + 2], straight[o + 3]};
      ASSERT_EQ(got.a, want.a) << row << "," << col;
      // At alpha 0 the drawn colour is gone, so there is nothing to compare the stored colour
      // with.
      if (want.a == 0) continue;
      if (want.a < 255) ++partial;
      // Premultiplying the stored colour again must give the drawn pixel back.
      auto premultiply = [&](std::uint8_t c) {
        // Rounding matters: a stored 6 at alpha 127 gives 2.99, which must come back as 3 and not
        // be cut to 2.
        return static_cast<std::uint8_t>(std::lround(c * want.a / 255.0));
      };
      const Pixel again{premultiply(got.r), premultiply(got.g), premultiply(got.b), got.a};
      ASSERT_EQ(again, want) << row << "," << col << " stored " << testing::PrintToString(got);
    }
  }
  // The anti-aliased outline has to exercise the un-premultiplying.
  EXPECT_GT(partial, 100);
}

// Writes the 128 px icon to the file named by BRISEL_ICON_PNG, for looking at it.
TEST(IconPng, WriteForInspection) {
  const char* path = std::getenv("BRISEL_ICON_PNG");
  if (path == nullptr) GTEST_SKIP() << "set BRISEL_ICON_PNG to a file path to write the icon";
  const std::vector<std::uint8_t> bytes = brisel::icon::png(128);
  std::ofstream out(path, std::ios::binary);
  out.write(reinterpret_cast<const char*>(bytes.data()),
            static_cast<std::streamsize>(bytes.size()));
  // A path that cannot be opened leaves the stream failed, and the write then does nothing, so
  // this one check reports both.
  ASSERT_TRUE(out.good()) << path;
}

}  // namespace
