#pragma once
// The choices the face measurement makes on detector boxes, apart from the detector.

#include <optional>
#include <span>

namespace velmora_native {

struct Box {
  int x = 0, y = 0, width = 0, height = 0;
  bool operator==(const Box&) const = default;
};

struct Point {
  double x = 0, y = 0;
};

// The face with the largest area; on equal areas the earlier one.
std::optional<Box> largest_face(std::span<const Box> faces);

// The band of a face where eyes are looked for: its upper part, full width.
Box eye_band(const Box& face);

// The pupils of a face from eye boxes found in its eye band (coordinates of the band's image):
// the largest eye left of the face's centre line and the largest right of it, each taken at its
// box centre. Nothing when either side has none.
struct Pupils {
  Point left, right;
};
std::optional<Pupils> pupils_of(const Box& face, std::span<const Box> eyes);

double distance(const Point& a, const Point& b);

}  // namespace velmora_native
