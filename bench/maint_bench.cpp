// Cost of the maintenance operations a manager front end calls per user action: storing a
// question definition (DTD check through a scrambled scratch file, then a new scrambled file
// renamed over the old one), storing a program, and listing the questions and the programs of
// a group of 1,000 questions and 1,000 programs. Each should stay in the low milliseconds, so
// that editing a question or opening a group feels immediate.
#include <benchmark/benchmark.h>
#include <unistd.h>

#include <cstdlib>
#include <filesystem>
#include <fstream>
#include <iterator>
#include <string>

#include "manager/TAV_FileFunc.h"
#include "manager/TAV_ReposFunc.h"

namespace {

namespace fs = std::filesystem;

constexpr int kFilesPerKind = 1000;

// A definition of about 1.5 KB with the shipped question DTD inline.
std::string QuestionText(int nr) {
  static const std::string dtd = [] {
    std::ifstream in(TAK_SOURCE_DIR "/share/dtd/question.dtd", std::ios::binary);
    return std::string(std::istreambuf_iterator<char>(in), std::istreambuf_iterator<char>());
  }();
  std::string xml = "<?xml version=\"1.0\"?>\n<!DOCTYPE question [\n" + dtd + "]>\n";
  xml += "<question><q_data q_nr=\"" + std::to_string(nr) +
         "\" q_version=\"1\" q_prog_type=\"informix_sql\"><q_s_desc><![CDATA[Question " +
         std::to_string(nr) +
         "]]></q_s_desc><q_template>informix</q_template>"
         "<q_type>informix</q_type><q_prog_name>q.sql</q_prog_name></q_data></question>\n";
  return xml;
}

// A top and work tree with one full group "big" and an empty group "edit", in a temporary
// directory removed at exit.
class Trees {
 public:
  Trees() {
    std::string pattern = (fs::temp_directory_path() / "maint_bench_XXXXXX").string();
    if (::mkdtemp(pattern.data()) == nullptr) return;
    dir_ = pattern;
    tak::OSError os;
    tak::TAVError rec;
    ok_ = tak::Init_TAV_Directories((dir_ / "top").c_str(), (dir_ / "work").c_str(), os) &&
          tak::CreateGroup("big", rec) && tak::CreateGroup("edit", rec);
    const std::string program(4096, 'p');
    for (int i = 0; ok_ && i < kFilesPerKind; ++i) {
      const std::string xml = QuestionText(i);
      const std::string n = std::to_string(i);
      ok_ = tak::PutQuestion("big", "q" + n + ".xml", xml.data(), xml.size(), rec) &&
            tak::PutProgram("big", "p" + n + ".sql", program.data(), program.size(), rec);
    }
  }
  ~Trees() {
    std::error_code ec;
    if (!dir_.empty()) fs::remove_all(dir_, ec);
  }
  bool Ok() const { return ok_; }

 private:
  fs::path dir_;
  bool ok_ = false;
};

Trees& Shared() {
  static Trees trees;
  return trees;
}

void BM_PutQuestion(benchmark::State& state) {
  if (!Shared().Ok()) return state.SkipWithError("tree not built");
  const std::string xml = QuestionText(7);
  tak::TAVError rec;
  for (auto _ : state) {
    if (!tak::PutQuestion("edit", "q.xml", xml.data(), xml.size(), rec)) {
      return state.SkipWithError("PutQuestion failed");
    }
  }
  state.SetBytesProcessed(static_cast<int64_t>(state.iterations() * xml.size()));
}
BENCHMARK(BM_PutQuestion)->Unit(benchmark::kMicrosecond);

void BM_PutProgram(benchmark::State& state) {
  if (!Shared().Ok()) return state.SkipWithError("tree not built");
  const std::string program(static_cast<std::size_t>(state.range(0)), 's');
  tak::TAVError rec;
  for (auto _ : state) {
    if (!tak::PutProgram("edit", "run.sh", program.data(), program.size(), rec)) {
      return state.SkipWithError("PutProgram failed");
    }
  }
  state.SetBytesProcessed(static_cast<int64_t>(state.iterations() * program.size()));
}
BENCHMARK(BM_PutProgram)->Arg(4 << 10)->Arg(1 << 20)->Unit(benchmark::kMicrosecond);

void BM_ListGroup(benchmark::State& state) {
  if (!Shared().Ok()) return state.SkipWithError("tree not built");
  tak::TAVError rec;
  std::string path;
  for (auto _ : state) {
    const bool listed = state.range(0) == 0 ? tak::ExistingQuestions("big", path, rec)
                                            : tak::ExistingPrograms("big", path, rec);
    if (!listed) return state.SkipWithError("listing failed");
    fs::remove(path);
  }
  state.SetLabel(state.range(0) == 0 ? "questions of 2000 files" : "programs of 2000 files");
}
BENCHMARK(BM_ListGroup)->Arg(0)->Arg(1)->Unit(benchmark::kMicrosecond);

}  // namespace

BENCHMARK_MAIN();
