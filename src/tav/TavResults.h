// `tav export` and `tav diff`: reading results from the command line, thin layers over the
// results library. They need no top or work tree. Return the process exit status.
#pragma once

namespace tak {

// tav export [--format csv|jsonl|sqlite] [--out PATH] [--what data|log|events|results] SOURCE...
int TavExport(int argc, char** argv, int first);
// tav diff [--key COL,...] [--ignore COL,...] [--top DIR] [--format text|csv|jsonl] OLD NEW
int TavDiff(int argc, char** argv, int first);

}  // namespace tak
