// Time to build the question repository of an installation of 2,000 question definitions in
// 50 groups: every definition is unscrambled, parsed, validated and read. The manager builds
// the repository whenever its question tree is shown, so this must stay well under a second.
// The tree is made once in a temporary directory and removed at the end.
#include <benchmark/benchmark.h>
#include <unistd.h>

#include <filesystem>
#include <fstream>
#include <iterator>
#include <string>

#include "formats/ExtCrypt.h"
#include "manager/TAV_FileFunc.h"
#include "manager/TAV_ReposFunc.h"

namespace {

namespace fs = std::filesystem;

constexpr int kGroups = 50;
constexpr int kQuestionsPerGroup = 40;

// The head of every definition: the shipped question DTD, carried inline.
std::string Doctype() {
  std::ifstream in(TAK_SOURCE_DIR "/share/dtd/question.dtd", std::ios::binary);
  const std::string dtd((std::istreambuf_iterator<char>(in)), std::istreambuf_iterator<char>());
  return "<?xml version=\"1.0\" encoding=\"ISO-8859-1\"?>\n<!DOCTYPE question [\n" + dtd + "]>\n";
}

// A definition of realistic size (about 2 KB) with every field present.
std::string Definition(int group, int question) {
  const std::string nr = std::to_string(group * 1000 + question);
  static const std::string doctype = Doctype();
  std::string xml = doctype;
  xml += "<question><q_data q_nr=\"" + nr + "\" q_version=\"1." + std::to_string(question) +
         "\" q_tree_info=\"Informix/Group" + std::to_string(group) + "/Q" + nr +
         "\" q_prog_type=\"informix_sql\" q_binary_output=\"n\" q_out_utf_conv=\"1\" "
         "q_log_utf_conv_ux=\"2\" q_result_set=\"1\">";
  xml += "<q_s_desc><![CDATA[Configuration parameters of the server, question " + nr + "]]></q_s_desc>";
  xml += "<q_l_desc><![CDATA[";
  for (int i = 0; i < 12; ++i) xml += "Reads the configuration of every server instance and lists it. ";
  xml += "]]></q_l_desc>";
  xml += "<q_template>informix</q_template><q_template>odbc_informix</q_template>";
  xml += "<q_type>informix</q_type><q_type>informix_ids</q_type>";
  xml += "<q_prog_name>q" + nr + ".sql</q_prog_name>";
  xml += "<q_sub_prog_name>lib_a.sh</q_sub_prog_name><q_sub_prog_name>lib_b.sh</q_sub_prog_name>";
  xml += "<q_prog_arg><![CDATA[-v]]></q_prog_arg><q_quest_arg><![CDATA[]]></q_quest_arg>";
  xml += "<q_out_name>$OUTFILE</q_out_name><q_err_name></q_err_name><q_exit_code></q_exit_code>";
  xml += "</q_data></question>\n";
  return xml;
}

// The temporary installation: created on first use, removed at exit.
class Installation {
 public:
  Installation() {
    dir_ = fs::temp_directory_path() / ("repos_bench_" + std::to_string(::getpid()));
    fs::remove_all(dir_);
    fs::create_directories(dir_);
    tak::OSError err;
    ok_ = tak::Init_TAV_Directories((dir_ / "top").c_str(), (dir_ / "work").c_str(), err);
    for (int g = 0; ok_ && g < kGroups; ++g) {
      const fs::path group = dir_ / "top" / "Groups" / ("group_" + std::to_string(g));
      fs::create_directories(group);
      for (int q = 0; ok_ && q < kQuestionsPerGroup; ++q) {
        const std::string xml = Definition(g, q);
        const fs::path file = group / ("q" + std::to_string(q) + ".xml");
        ok_ = tak::__SaveDataToBCryptedFile(file.c_str(), xml.data(), xml.size(), err);
      }
    }
    old_ = fs::current_path();
    fs::current_path(dir_);
  }
  ~Installation() {
    std::error_code ec;
    fs::current_path(old_, ec);
    fs::remove_all(dir_, ec);
  }
  bool Ok() const { return ok_; }

 private:
  fs::path dir_;
  fs::path old_;
  bool ok_ = false;
};

Installation& Tree() {
  static Installation tree;
  return tree;
}

void BM_BuildRepository(benchmark::State& state) {
  if (!Tree().Ok()) {
    state.SkipWithError("could not build the installation");
    return;
  }
  tak::TText lines;
  tak::TAVError rec;
  for (auto _ : state) {
    if (!tak::BuildRepository(lines, rec) || rec.Number != 0 || lines->Count != kGroups * kQuestionsPerGroup) {
      state.SkipWithError("BuildRepository");
      return;
    }
    benchmark::DoNotOptimize(lines->Count);
  }
  state.counters["questions"] = kGroups * kQuestionsPerGroup;
}
BENCHMARK(BM_BuildRepository)->Unit(benchmark::kMillisecond);

// Filtering the saved cache, the manager's usual way to list questions.
void BM_RetrieveRepositoryFromCache(benchmark::State& state) {
  tak::TAVError rec;
  if (!Tree().Ok() || !tak::CreateRepositoryCache(rec)) {
    state.SkipWithError("could not build the cache");
    return;
  }
  std::string path;
  for (auto _ : state) {
    if (!tak::RetrieveRepository("informix", "informix_ids", 1, path, rec)) {
      state.SkipWithError("RetrieveRepository");
      return;
    }
    std::error_code ec;
    fs::remove(path, ec);
  }
}
BENCHMARK(BM_RetrieveRepositoryFromCache)->Unit(benchmark::kMillisecond);

}  // namespace

BENCHMARK_MAIN();
