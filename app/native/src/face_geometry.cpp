/*
 * Chooses one face and its two pupils from detector boxes by comparing areas and centres. The
 * functions keep no state, and face and eye boxes must share one coordinate system.
 */
#include "velmora_native/face_geometry.hpp"

#include <cmath>

namespace velmora_native {
namespace {

long long area(const Box& b) { return static_cast<long long>(b.width) * b.height; }

Point centre(const Box& b) { return {b.x + b.width / 2.0, b.y + b.height / 2.0}; }

}  // namespace

std::optional<Box> largest_face(std::span<const Box> faces) {
  std::optional<Box> best;
  for (const auto& f : faces)
    if (!best || area(f) > area(*best)) best = f;
  return best;
}

Box eye_band(const Box& face) {
  // Eyes sit between a fifth and a bit over half of the face box's height.
  const int top = face.y + face.height / 5;
  // Multiplies before dividing to lose less to integer rounding: y 50 and height 100 give top 70,
  // bottom 105.
  const int bottom = face.y + face.height * 11 / 20;
  return {face.x, top, face.width, bottom - top};
}

std::optional<Pupils> pupils_of(const Box& face, std::span<const Box> eyes) {
  const double middle = face.x + face.width / 2.0;
  std::optional<Box> left, right;
  for (const auto& e : eyes) {
    // A centre exactly on the line counts as right.
    auto& side = centre(e).x < middle ? left : right;
    if (!side || area(e) > area(*side)) side = e;
  }
  if (!left || !right) return std::nullopt;
  return Pupils{centre(*left), centre(*right)};
}

double distance(const Point& a, const Point& b) { return std::hypot(a.x - b.x, a.y - b.y); }

}  // namespace velmora_native
