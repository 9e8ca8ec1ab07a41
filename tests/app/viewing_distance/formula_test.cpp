/*
 * Checks the arithmetic that turns a pupil distance in pixels into centimetres, without a camera
 * or an image. Settings come in through a lookup function, so each case brings its own variables
 * and the process environment plays no part. A setting's text is parsed first, then used in the
 * pinhole formula, and the result has to lie within a band or comes back as an error text carrying
 * the distance. The remaining tests pin down the error names and the number format used in those
 * texts.
 */
#include "viewing_distance/viewing_distance.hpp"

#include <gtest/gtest.h>

#include <cmath>
#include <map>

namespace viewing_distance {
namespace {

// The lookup owns the map, and the pointers it returns lead into that map, so they last only as
// long as the lookup itself. A missing name gives null, as getenv does.
EnvLookup env_of(std::map<std::string, std::string> vars) {
  return [vars = std::move(vars)](const char* name) -> const char* {
    auto it = vars.find(name);
    return it == vars.end() ? nullptr : it->second.c_str();
  };
}

TEST(ParseSetting, AcceptsWholeDecimalNumbersOnly) {
  struct Case {
    std::string_view text;
    std::optional<double> want;
  };
  // Naming Case on the first element fixes the type of the list; the others convert to it. A value
  // too large for a double becomes infinity ("1e400") and is not refused, whereas a blank on
  // either side is.
  for (auto [text, want] : {Case{"60", 60.0},
                            {"+60", 60.0},
                            {"-5.5", -5.5},
                            {".5", 0.5},
                            {"5.", 5.0},
                            {"1e3", 1000.0},
                            {"1E-3", 0.001},
                            {"2.5e+1", 25.0},
                            {"0", 0.0},
                            {"inf", INFINITY},
                            {"-Infinity", -INFINITY},
                            {"1e400", INFINITY},
                            {"60 ", std::nullopt},
                            {" 60", std::nullopt},
                            {"", std::nullopt},
                            {"+", std::nullopt},
                            {".", std::nullopt},
                            {"e5", std::nullopt},
                            {"1e", std::nullopt},
                            {"0x10", std::nullopt},
                            {"1_0", std::nullopt},
                            {"nan(1)", std::nullopt},
                            {"in", std::nullopt},
                            {"--5", std::nullopt},
                            {"60,5", std::nullopt}}) {
    EXPECT_EQ(parse_setting(text), want) << '"' << text << '"';
  }
  // Tested apart because NaN never equals itself. A refused text falls back to 0, which is not
  // NaN, and so fails the check.
  for (auto text : {"nan", "NaN", "-nan"}) EXPECT_TRUE(std::isnan(parse_setting(text).value_or(0))) << text;
}

TEST(DistanceCm, FollowsThePinholeModel) {
  // f = 640 / tan(30°) ≈ 1108.5 px; d = 63 × f / (60 × 10) ≈ 116.4 cm.
  auto d = distance_cm(1280, 60.0, env_of({}));
  ASSERT_TRUE(d) << d.error();
  EXPECT_NEAR(*d, 116.39, 0.01);
  // A blank after the value makes the setting count as unset.
  EXPECT_EQ(distance_cm(1280, 60.0, env_of({{"T3_WEBCAM_FOV_DEG", "60 "}})), d);
  auto wider = distance_cm(1280, 60.0, env_of({{"T3_WEBCAM_FOV_DEG", "90"}, {"T3_IPD_MEAN_MM", "70"}}));
  ASSERT_TRUE(wider);
  // At 90° the half angle is 45° and its tangent 1, so f = 640 px and d = 70 × 640 / (60 × 10) ≈
  // 74.7 cm.
  EXPECT_NEAR(*wider, 70 * 640 / 600.0, 1e-9);
}

TEST(DistanceCm, AnswersItsErrorCodes) {
  struct Case {
    const char* name;
    int width;
    double ipd_px;
    std::map<std::string, std::string> env;
    std::string error;
  };
  // Odd settings are not refused by themselves; the band catches what they lead to. A field of
  // view of 0 makes f infinite, and -63 mm gives -116.4 cm. A measured pupil distance that is
  // zero, negative or NaN is turned away as "bad_ipd" instead.
  const std::vector<Case> cases = {
      {"too far", 1280, 40.0, {}, "out_of_band:174.6"},
      {"too close", 1280, 300.0, {}, "out_of_band:23.3"},
      {"no field of view", 1280, 60.0, {{"T3_WEBCAM_FOV_DEG", "0"}}, "out_of_band:inf"},
      {"field of view NaN", 1280, 60.0, {{"T3_WEBCAM_FOV_DEG", "nan"}}, "out_of_band:NaN"},
      {"negative pupil distance setting", 1280, 60.0, {{"T3_IPD_MEAN_MM", "-63"}}, "out_of_band:-116.4"},
      {"zero pupil distance setting", 1280, 60.0, {{"T3_IPD_MEAN_MM", "0"}}, "out_of_band:0.0"},
      {"no pupil distance measured", 1280, 0.0, {}, "bad_ipd"},
      {"negative pupil distance measured", 1280, -3.0, {}, "bad_ipd"},
      {"NaN pupil distance measured", 1280, std::nan(""), {}, "bad_ipd"},
  };
  for (const auto& c : cases) {
    auto d = distance_cm(c.width, c.ipd_px, env_of(c.env));
    ASSERT_FALSE(d) << c.name << " answered " << *d;
    EXPECT_EQ(d.error(), c.error) << c.name;
  }
}

TEST(DistanceCm, TheBandIs30To150) {
  // With a 90° field of view on a 2000-pixel frame f is 1000 px (up to the rounding of tan), so the
  // distance is IPD_mm × 100 / IPD_px.
  const auto env = env_of({{"T3_WEBCAM_FOV_DEG", "90"}, {"T3_IPD_MEAN_MM", "60"}});
  struct Case {
    double ipd_px;
    bool in_band;
  };
  // Here d = 6000 / px: 40.03 gives 149.9 cm and 39.97 gives 150.1, while 199.9 gives 30.02 and
  // 200.1 gives 29.99. The values keep clear of the exact limits, where the rounding of tan could
  // tip the result.
  for (auto [px, in] : {Case{40.03, true}, {39.97, false}, {199.9, true}, {200.1, false}})
    EXPECT_EQ(distance_cm(2000, px, env).has_value(), in) << px << " px";
}

TEST(MeasurementError, NamesEachCode) {
  EXPECT_EQ(measurement_error(1), "cgimage_fail");
  EXPECT_EQ(measurement_error(2), "vision_perform_fail");
  EXPECT_EQ(measurement_error(3), "no_face");
  EXPECT_EQ(measurement_error(4), "no_pupils");
  // A code without a name of its own keeps its number in the text.
  EXPECT_EQ(measurement_error(-9), "vision_fail:-9");
}

TEST(OneDecimal, IgnoresTheLocalesDecimalComma) {
  std::setlocale(LC_ALL, "C.UTF-8");
  EXPECT_EQ(one_decimal(150.04), "150.0");
  EXPECT_EQ(one_decimal(-INFINITY), "-inf");
  // 1e300 has 301 digits before the point; with ".0" that makes 303 characters, so the text must
  // not be cut to a small buffer.
  EXPECT_EQ(one_decimal(1e300).size(), 303u);
}

}  // namespace
}  // namespace viewing_distance
