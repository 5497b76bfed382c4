// `tav output`: the output store from the command line. Creates, checks, lists, sizes,
// inspects, packs and deletes outputs and cleans old log, temporary and lock files. Each run
// is one process, so an output it opens is closed again before it ends: no lock outlives
// the command. Returns the process exit status (kExitOk, kExitFailed, kExitUsage).
// Single-threaded.
#pragma once

namespace tak {

// tav output create NAME | create --unique
// tav output open NAME
// tav output list
// tav output status NAME [--latest]
// tav output size NAME
// tav output pack NAME [--trace LEVEL]
// tav output delete NAME
// tav output clean [--logs AGE] [--temp AGE] [--locks AGE]
int TavOutput(int argc, char** argv, int first);

}  // namespace tak
