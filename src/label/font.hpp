#pragma once
// Finding the label face among the installed fonts.

#include <cstdint>
#include <optional>
#include <string>
#include <vector>

namespace pellora::label {

// One installed face as the font list describes it. Weight is on the CSS scale (400 regular,
// 700 bold), width in percent of normal, slant as fontconfig numbers it (0 upright,
// 100 italic, 110 oblique).
struct FaceCandidate {
  std::string file;
  double weight = 400;
  double width = 100;
  int slant = 0;
};

// CSS font matching for bold, normal width, upright: width first, then style, then weight
// (heavier preferred above 500). Ties go to the first candidate. Empty input gives none.
std::optional<std::size_t> best_bold_face(const std::vector<FaceCandidate>& faces);

// The families the font configuration treats as Arial itself, in its order of preference:
// "Arial", then the metric-compatible families bound to it strongly. Generic fallbacks that
// only look similar (bound weakly) are left out.
std::vector<std::string> arial_families();

// The whole font file holding the best bold upright face of the first of arial_families()
// that is installed; none when no such face exists or its file cannot be read.
std::optional<std::vector<std::uint8_t>> system_font();

}  // namespace pellora::label
