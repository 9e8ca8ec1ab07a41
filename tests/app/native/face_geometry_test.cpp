/*
 * Pins down the plain box arithmetic behind the eye measurement: choosing a face, cutting out the
 * band to search for eyes, and picking one pupil per half of the face. No image is needed.
 */
#include "velmora_native/face_geometry.hpp"

#include <gtest/gtest.h>

#include <vector>

namespace velmora_native {
namespace {

TEST(LargestFace, KeepsTheEarlierOfEqualAreas) {
  // The first three areas are all 100, so a later box must be strictly larger to win; below, 11 ×
  // 10 = 110 does.
  const std::vector<Box> faces = {{0, 0, 10, 10}, {50, 50, 20, 5}, {100, 0, 5, 20}, {200, 0, 4, 4}};
  EXPECT_EQ(largest_face(faces), (Box{0, 0, 10, 10}));
  const std::vector<Box> grow = {{0, 0, 10, 10}, {9, 9, 11, 10}};
  EXPECT_EQ(largest_face(grow), (Box{9, 9, 11, 10}));
  EXPECT_FALSE(largest_face({}));
}

// For a 100-pixel-high face the band starts 20 below the top and is 35 high, at full width.
TEST(EyeBand, IsTheUpperPartOfTheFace) { EXPECT_EQ(eye_band({100, 200, 100, 100}), (Box{100, 220, 100, 35})); }

TEST(PupilsOf, TakesTheLargestEyeOnEachSide) {
  const Box face{0, 0, 100, 100};
  struct Case {
    const char* name;
    std::vector<Box> eyes;
    std::optional<double> distance;
  };
  // Pupils are box centres: x = 10 + 10 and 70 + 10 lie 60 apart. Centres 20 and 35 both fall left
  // of the middle at 50, so there is no pair.
  const std::vector<Case> cases = {
      {"one each side", {{10, 20, 20, 20}, {70, 20, 20, 20}}, 60.0},
      {"larger of two on the left wins", {{10, 20, 10, 10}, {20, 20, 20, 20}, {70, 20, 20, 20}}, 50.0},
      {"both on the left", {{10, 20, 20, 20}, {25, 20, 20, 20}}, std::nullopt},
      {"only the right", {{70, 20, 20, 20}}, std::nullopt},
      {"none", {}, std::nullopt},
  };
  for (const auto& c : cases) {
    const auto pupils = pupils_of(face, c.eyes);
    ASSERT_EQ(pupils.has_value(), c.distance.has_value()) << c.name;
    if (pupils) {
      EXPECT_DOUBLE_EQ(distance(pupils->left, pupils->right), *c.distance) << c.name;
    }
  }
}

}  // namespace
}  // namespace velmora_native
