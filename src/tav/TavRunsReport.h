// `tav runs report`: the HTML page of a fleet run directory, a thin layer over the results
// library (RunReport). Needs no top or work tree. Returns the process exit status.
#pragma once

namespace tak {

// tav runs report RUNDIR --html FILE
int TavRunsReport(int argc, char** argv, int first);

}  // namespace tak
