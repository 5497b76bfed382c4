// `tav runs`: the run directories a fleet collection leaves on the controller
// (RUNS/RUN_ID/HOST/{Output.tar,summary.json}), a thin layer over results/RunManifest.
// merge writes RUN_ID/manifest.json, status prints it, pending names the pairs of one host
// still to ask. They need no top or work tree. Return the process exit status.
#pragma once

namespace tak {

// Exit statuses of `tav runs status` and `tav runs pending`.
inline constexpr int kRunsExitComplete = 0;    // every pair answered
inline constexpr int kRunsExitIncomplete = 2;  // some pair not answered

// tav runs merge RUNDIR | status RUNDIR [--json] | pending RUNDIR --host H [--json]
int TavRuns(int argc, char** argv, int first);

}  // namespace tak
