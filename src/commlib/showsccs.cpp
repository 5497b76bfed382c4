// Printing of module idents and the registry the modules put them in.
#include "commlib/showsccs.h"

#include <string_view>
#include <vector>

namespace tak {

namespace {

// The SCCS marker that ShowSccsid drops from the front of an ident; it is removed only when the
// ident starts with it.
constexpr std::string_view kSccsMarker = "@(#)";
// Name and field limits of the printed columns: a name keeps at most 63 characters, a version or
// date at most 31.
constexpr int kNameMax = 63;
constexpr int kFieldMax = 31;

// The idents of the modules linked into this program, null-terminated.
std::vector<const char*>& Registry() {
  // The list starts as one null, so it is null-terminated even before any module registers.
  static std::vector<const char*> idents{nullptr};
  return idents;
}

const char* OrEmpty(const char* text) { return text != nullptr ? text : ""; }

}  // namespace

TAK_IDENT(showsccs, "@(#)showsccs.cpp\t1.0 2024-06-01")

void ShowSccsid(FILE* stream, const char* program, const char* ident, bool programMode) {
  // A null stream or ident returns before the program header is printed.
  if (stream == nullptr || ident == nullptr) return;
  if (program != nullptr) std::fprintf(stream, "Version information program %s:\n", program);
  std::string_view text(ident);
  if (text.substr(0, kSccsMarker.size()) == kSccsMarker) text.remove_prefix(kSccsMarker.size());

  const std::size_t tab = text.find('\t');
  // The blank is searched only after the tab. For "trace.cpp\t1.4 2024-03-01" the tab is at 9 and
  // the blank at 13, giving name "trace.cpp", version "1.4" and date "2024-03-01". Without a tab,
  // `blank` is npos too.
  const std::size_t blank = tab == std::string_view::npos ? tab : text.find(' ', tab + 1);
  if (blank == std::string_view::npos) {
    std::fprintf(stream, programMode ? "%.*s.\n\n" : "\t%.*s\n", static_cast<int>(text.size()),
                 text.data());
    return;
  }
  const std::string_view name = text.substr(0, tab).substr(0, kNameMax);
  const std::string_view version = text.substr(tab + 1, blank - tab - 1).substr(0, kFieldMax);
  const std::string_view date = text.substr(blank + 1).substr(0, kFieldMax);
  if (programMode) {
    std::fprintf(stream, "%.*s version %.*s.\n\n", static_cast<int>(name.size()), name.data(),
                 static_cast<int>(version.size()), version.data());
    return;
  }
  // Normal mode prints the date before the version.
  std::fprintf(stream, "\t%-30.*s\t%8.*s\t%.*s\n", static_cast<int>(name.size()), name.data(),
               static_cast<int>(date.size()), date.data(), static_cast<int>(version.size()),
               version.data());
}

void PrintIdents(FILE* stream, const char* program, const char* const* idents) {
  if (stream == nullptr) return;
  // Without a first ident there is nothing to give the program header to, so it is printed here
  // instead.
  if (idents == nullptr || idents[0] == nullptr) {
    if (program != nullptr) std::fprintf(stream, "Version information program %s:\n", program);
  } else {
    ShowSccsid(stream, program, idents[0], false);
    for (const char* const* p = idents + 1; *p != nullptr; ++p) {
      ShowSccsid(stream, nullptr, *p, false);
    }
  }
  std::fprintf(stream, "End of version information.\n");
  std::fflush(stream);
}

void PrintBuildDetails(const char* program, const char* version, const char* buildDate,
                       const char* buildTime, const char* system, const char* compiler,
                       const char* const* idents) {
  std::fprintf(stdout, "%s %s %s %s %s %s\n", OrEmpty(program), OrEmpty(version),
               OrEmpty(buildDate), OrEmpty(buildTime), OrEmpty(system), OrEmpty(compiler));
  // PrintIdents repeats the program name in its own header below the build line.
  if (idents != nullptr) PrintIdents(stdout, program, idents);
  std::fflush(stdout);
}

bool RegisterIdent(const char* ident) {
  if (ident == nullptr) return true;
  std::vector<const char*>& idents = Registry();
  // The new ident takes the place of the terminating null, and a fresh null is pushed after it.
  // Each registration can reallocate the vector, so earlier RegisteredIdents pointers stop being
  // valid.
  idents.back() = ident;
  idents.push_back(nullptr);
  return true;
}

const char* const* RegisteredIdents() { return Registry().data(); }

}  // namespace tak
