/*
 * Checks how a bold face is picked for label text, first on plain data and then against fonts on
 * disk. The data tests rank hand-made candidates and inspect the list of accepted families. The
 * system tests take the bytes that system_font returns and read the names stored in them through
 * face_name, so a font is judged by its content and not by its path. They depend on the fonts
 * installed on the machine, and the last one narrows those to the directories of each case.
 */
#include "label/font.hpp"

#include <fontconfig/fontconfig.h>
#include <ft2build.h>
#include <gtest/gtest.h>
#include <stdlib.h>
#include FT_FREETYPE_H

#include <algorithm>
#include <filesystem>
#include <fstream>

#include "label/font_config_fixture.hpp"

namespace pellora::label {
namespace {

TEST(BestBoldFaceTest, FollowsCssMatchingForBoldNormalUpright) {
  // FaceCandidate: file, CSS weight, width percent, fontconfig slant.
  struct Case {
    const char* name;
    std::vector<FaceCandidate> faces;
    std::string chosen;
  };
  // In every row but the last the winner is listed second, so simply taking the first face fails.
  // The rows also set one criterion against another: the condensed face has the exact weight 700,
  // yet loses to weight 300 because that one has width 100.
  const std::vector<Case> cases = {
      {"bold among a family",
       {{"regular", 400, 100, 0}, {"bold", 700, 100, 0}, {"black", 900, 100, 0}},
       "bold"},
      {"heavier before lighter", {{"regular", 400, 100, 0}, {"black", 900, 100, 0}}, "black"},
      {"nearest heavier", {{"black", 900, 100, 0}, {"extrabold", 800, 100, 0}}, "extrabold"},
      {"nearest lighter when none is heavier",
       {{"regular", 400, 100, 0}, {"semibold", 600, 100, 0}},
       "semibold"},
      {"upright before a bolder italic",
       {{"bold italic", 700, 100, 100}, {"regular", 400, 100, 0}},
       "regular"},
      {"oblique before italic",
       {{"bold italic", 700, 100, 100}, {"bold oblique", 700, 100, 110}},
       "bold oblique"},
      {"width before everything",
       {{"condensed bold", 700, 75, 0}, {"light", 300, 100, 0}},
       "light"},
      {"narrower before wider",
       {{"expanded bold", 700, 112.5, 0}, {"condensed bold", 700, 75, 0}},
       "condensed bold"},
      {"nearest narrower",
       {{"condensed", 700, 75, 0}, {"semicondensed", 700, 87.5, 0}},
       "semicondensed"},
      {"nearest wider when none is narrower",
       {{"extra expanded", 700, 150, 0}, {"expanded", 700, 125, 0}},
       "expanded"},
      {"first of equals", {{"a", 700, 100, 0}, {"b", 700, 100, 0}}, "a"},
  };
  for (const Case& c : cases) {
    auto best = best_bold_face(c.faces);
    // This has to stop the test, since the next line dereferences the result, which is an index
    // into the faces and not a face.
    ASSERT_TRUE(best.has_value()) << c.name;
    EXPECT_EQ(c.faces[*best].file, c.chosen) << c.name;
  }
  EXPECT_FALSE(best_bold_face({}).has_value());
}

TEST(ArialFamiliesTest, StrongMetricAliasesOnlyWithArialFirst) {
  const auto families = arial_families();
  // Calling front() on an empty vector is undefined, so an empty list must end the test here.
  ASSERT_FALSE(families.empty());
  EXPECT_EQ(families.front(), "Arial");
  auto has = [&](const char* name) {
    return std::find(families.begin(), families.end(), name) != families.end();
  };
  EXPECT_TRUE(has("Liberation Sans"));
  EXPECT_TRUE(has("Arimo"));
  // Look-alikes reached through Helvetica or the sans-serif chain are weak substitutes.
  for (const char* weak : {"DejaVu Sans", "Nimbus Sans", "Helvetica", "sans-serif", "Verdana"}) {
    EXPECT_FALSE(has(weak)) << weak;
  }
}

struct FaceName {
  std::string family;
  std::string style;
};

// Gives the names of the first face in the file, or two empty strings if FreeType cannot open it,
// so that callers fail on a comparison. FreeType reads from the caller's buffer without copying
// it, so the bytes must outlive the face.
FaceName face_name(const std::vector<std::uint8_t>& file) {
  FT_Library library = nullptr;
  FT_Init_FreeType(&library);
  FT_Face face = nullptr;
  FaceName name;
  if (FT_New_Memory_Face(library, file.data(), static_cast<FT_Long>(file.size()), 0, &face) == 0) {
    // The names belong to the face, so they are copied into strings before it is released.
    name = {face->family_name, face->style_name};
    FT_Done_Face(face);
  }
  FT_Done_FreeType(library);
  return name;
}

TEST(SystemFontTest, InstalledMetricCompatibleBoldFace) {
  auto file = system_font();
  ASSERT_TRUE(file.has_value());
  const FaceName name = face_name(*file);
  EXPECT_TRUE(name.family == "Arimo" || name.family == "Liberation Sans") << name.family;
  EXPECT_EQ(name.style, "Bold");
}

TEST(SystemFontTest, ChoiceDependsOnWhatTheConfigurationInstalls) {
  struct Case {
    const char* name;
    std::vector<std::string> dirs;
    std::optional<std::string> family;  // none: no acceptable face
  };
  const std::vector<Case> cases = {
      {"no fonts at all", {}, std::nullopt},
      {"only a generic sans-serif", {"/usr/share/fonts/truetype/dejavu"}, std::nullopt},
      {"only a look-alike of Helvetica", {"/usr/share/fonts/opentype/urw-base35"}, std::nullopt},
      {"Liberation alone", {"/usr/share/fonts/truetype/liberation"}, "Liberation Sans"},
      {"Liberation beside DejaVu",
       {"/usr/share/fonts/truetype/dejavu", "/usr/share/fonts/truetype/liberation"},
       "Liberation Sans"},
  };
  for (const Case& c : cases) {
    // Constructed before system_font is called and destroyed at the end of each pass, also on
    // continue, so no case runs under the directories of another.
    ScopedFontConfig config(c.dirs);
    auto file = system_font();
    if (!c.family) {
      EXPECT_FALSE(file.has_value()) << c.name;
      continue;
    }
    ASSERT_TRUE(file.has_value()) << c.name;
    const FaceName name = face_name(*file);
    EXPECT_EQ(name.family, *c.family) << c.name;
    EXPECT_EQ(name.style, "Bold") << c.name;
  }
}

}  // namespace
}  // namespace pellora::label
