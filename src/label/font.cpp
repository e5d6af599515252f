#include "label/font.hpp"

#include <fontconfig/fontconfig.h>

#include <algorithm>
#include <cerrno>
#include <cstring>
#include <memory>

#include "label/raster.hpp"
#include "platform/whole_file.hpp"

namespace pellora::label {
namespace {

constexpr double kWantedWeight = 700;
constexpr double kNormalWidth = 100;

struct PatternFree {
  void operator()(FcPattern* p) const { FcPatternDestroy(p); }
};
struct FontSetFree {
  void operator()(FcFontSet* s) const { FcFontSetDestroy(s); }
};
struct ObjectSetFree {
  void operator()(FcObjectSet* s) const { FcObjectSetDestroy(s); }
};
struct ConfigRelease {
  void operator()(FcConfig* c) const { FcConfigDestroy(c); }
};
using Pattern = std::unique_ptr<FcPattern, PatternFree>;

const FcChar8* fc_text(const char* text) { return reinterpret_cast<const FcChar8*>(text); }

// A variable face covers a range; a range that holds the wanted value matches it exactly.
double value_near(const FcPattern* pattern, const char* object, double wanted, double fallback) {
  FcValue value;
  if (FcPatternGet(pattern, object, 0, &value) != FcResultMatch) return fallback;
  switch (value.type) {
    case FcTypeInteger:
      return value.u.i;
    case FcTypeDouble:
      return value.u.d;
    case FcTypeRange: {
      double begin = 0, end = 0;
      FcRangeGetDouble(value.u.r, &begin, &end);
      return wanted < begin ? begin : wanted > end ? end : wanted;
    }
    default:
      return fallback;
  }
}

bool has_family(const FcPattern* pattern, const std::string& family) {
  FcChar8* name = nullptr;
  for (int i = 0; FcPatternGetString(pattern, FC_FAMILY, i, &name) == FcResultMatch; ++i) {
    if (family == reinterpret_cast<const char*>(name)) return true;
  }
  return false;
}

// The installed faces whose family is spelled exactly as given (fontconfig's own family
// comparison ignores case and spaces, which would let "ARIAL" or "Ari al" through).
std::vector<FaceCandidate> faces_of(FcConfig* config, const std::string& family) {
  Pattern query(FcPatternCreate());
  FcPatternAddString(query.get(), FC_FAMILY, fc_text(family.c_str()));
  std::unique_ptr<FcObjectSet, ObjectSetFree> objects(
      FcObjectSetBuild(FC_FAMILY, FC_FILE, FC_WEIGHT, FC_WIDTH, FC_SLANT, FC_OUTLINE, nullptr));
  std::unique_ptr<FcFontSet, FontSetFree> found(FcFontList(config, query.get(), objects.get()));
  std::vector<FaceCandidate> faces;
  if (!found) return faces;
  for (int i = 0; i < found->nfont; ++i) {
    const FcPattern* face = found->fonts[i];
    FcChar8* file = nullptr;
    FcBool outline = FcTrue;
    FcPatternGetBool(face, FC_OUTLINE, 0, &outline);
    if (!outline || !has_family(face, family) ||
        FcPatternGetString(face, FC_FILE, 0, &file) != FcResultMatch) {
      continue;
    }
    FaceCandidate candidate;
    candidate.file = reinterpret_cast<const char*>(file);
    const double fc_weight =
        value_near(face, FC_WEIGHT, FcWeightFromOpenTypeDouble(kWantedWeight), FC_WEIGHT_REGULAR);
    candidate.weight = FcWeightToOpenTypeDouble(fc_weight);
    candidate.width = value_near(face, FC_WIDTH, kNormalWidth, kNormalWidth);
    candidate.slant = static_cast<int>(value_near(face, FC_SLANT, FC_SLANT_ROMAN, FC_SLANT_ROMAN));
    faces.push_back(std::move(candidate));
  }
  // The font list comes in no promised order; a fixed one keeps the choice repeatable.
  std::stable_sort(faces.begin(), faces.end(),
                   [](const FaceCandidate& a, const FaceCandidate& b) { return a.file < b.file; });
  return faces;
}

// The process's font configuration, brought up to date first so that fonts installed or
// removed since the last label count. Parsing the configuration costs several
// milliseconds, more than drawing a whole label, so it is reused while it is current.
FcConfig* current_config() {
  if (FcConfigUptoDate(nullptr) == FcFalse) FcInitReinitialize();
  return FcConfigReference(nullptr);
}

std::vector<std::string> families_bound_to_arial(FcConfig* config) {
  std::vector<std::string> families;
  Pattern pattern(FcPatternCreate());
  FcPatternAddString(pattern.get(), FC_FAMILY, fc_text("Arial"));
  FcPatternAddDouble(pattern.get(), FC_WEIGHT, FC_WEIGHT_BOLD);
  FcPatternAddDouble(pattern.get(), FC_WIDTH, FC_WIDTH_NORMAL);
  FcPatternAddInteger(pattern.get(), FC_SLANT, FC_SLANT_ROMAN);
  FcConfigSubstitute(config, pattern.get(), FcMatchPattern);

  // Aliases declared with binding "same" inherit Arial's strong binding; the generic
  // sans-serif chain that follows them is weak.
  FcValue value;
  FcValueBinding binding;
  for (int i = 0;
       FcPatternGetWithBinding(pattern.get(), FC_FAMILY, i, &value, &binding) == FcResultMatch;
       ++i) {
    if (binding == FcValueBindingWeak || value.type != FcTypeString) continue;
    std::string name = reinterpret_cast<const char*>(value.u.s);
    if (std::find(families.begin(), families.end(), name) == families.end()) {
      families.push_back(std::move(name));
    }
  }
  return families;
}

}  // namespace

std::optional<std::size_t> best_bold_face(const std::vector<FaceCandidate>& faces) {
  if (faces.empty()) return std::nullopt;
  std::vector<std::size_t> left(faces.size());
  for (std::size_t i = 0; i < faces.size(); ++i) left[i] = i;

  // Keeps the candidates whose key equals the best key found by `better`.
  auto narrow = [&](auto key, auto better) {
    auto best = key(faces[left.front()]);
    for (std::size_t i : left) {
      if (better(key(faces[i]), best)) best = key(faces[i]);
    }
    std::erase_if(left, [&](std::size_t i) { return key(faces[i]) != best; });
  };

  // Width: normal if present, else the nearest narrower, else the nearest wider.
  narrow([](const FaceCandidate& f) { return f.width; },
         [](double a, double b) {
           auto rank = [](double w) {
             return w == kNormalWidth  ? std::pair{0, 0.0}
                    : w < kNormalWidth ? std::pair{1, kNormalWidth - w}
                                       : std::pair{2, w - kNormalWidth};
           };
           return rank(a) < rank(b);
         });
  // Style: upright, else oblique, else italic.
  narrow(
      [](const FaceCandidate& f) { return f.slant; },
      [](int a, int b) {
        auto rank = [](int s) {
          return s == FC_SLANT_ROMAN ? 0 : s == FC_SLANT_OBLIQUE ? 1 : s == FC_SLANT_ITALIC ? 2 : 3;
        };
        return rank(a) < rank(b);
      });
  // Weight: the nearest at or above 700, else the nearest below.
  narrow([](const FaceCandidate& f) { return f.weight; },
         [](double a, double b) {
           auto rank = [](double w) {
             return w >= kWantedWeight ? std::pair{0, w - kWantedWeight}
                                       : std::pair{1, kWantedWeight - w};
           };
           return rank(a) < rank(b);
         });
  return left.front();
}

std::vector<std::string> arial_families() {
  std::unique_ptr<FcConfig, ConfigRelease> config(current_config());
  if (!config) return {};
  return families_bound_to_arial(config.get());
}

std::optional<std::vector<std::uint8_t>> system_font() {
  std::unique_ptr<FcConfig, ConfigRelease> config(current_config());
  if (!config) return std::nullopt;
  for (const std::string& family : families_bound_to_arial(config.get())) {
    const auto faces = faces_of(config.get(), family);
    if (auto best = best_bold_face(faces)) {
      auto bytes = platform::read_whole_file(faces[*best].file);
      if (!bytes) return std::nullopt;
      return std::move(*bytes);
    }
  }
  return std::nullopt;
}

}  // namespace pellora::label

#if defined(__SANITIZE_ADDRESS__)
// fontconfig's process-wide configuration lives until exit and links some of its parts by
// offsets rather than pointers, so the leak checker reports them as lost although they are
// in use. Only checking builds carry this; the summary of what was set aside stays quiet
// so that a clean run leaves standard error empty.
extern "C" const char* __lsan_default_suppressions() { return "leak:libfontconfig.so\n"; }
extern "C" const char* __lsan_default_options() { return "print_suppressions=0"; }
#endif
