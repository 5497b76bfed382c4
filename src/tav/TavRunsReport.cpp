/*
 * Parses `tav runs report`, which takes one RUNDIR and --html FILE, and passes them to
 * WriteRunReport with default options: bad arguments give kExitUsage and a failed write gives
 * kExitFailed.
 */
#include "tav/TavRunsReport.h"

#include <string>
#include <string_view>

#include "results/RunReport.h"
#include "tav/TavCli.h"

namespace tak {

int TavRunsReport(int argc, char** argv, int first) {
  const CliSpec spec{{"html"}, {}};
  CliArgs args;
  if (!ParseOrComplain(argc, argv, first, spec, args)) return kExitUsage;
  const std::string html = args.Value("html");
  // The caller has already skipped the word "report", so RUNDIR is Positional[0] here.
  if (args.Positional.size() != 1 || html.empty()) {
    PrintFailure("runs report: give one RUNDIR and --html FILE (see: tav help runs)");
    return kExitUsage;
  }
  std::string error;
  if (!WriteRunReport(args.Positional[0], html, RunReportOptions{}, error)) {
    PrintFailure("runs report: " + error);
    return kExitFailed;
  }
  return kExitOk;
}


}  // namespace tak
