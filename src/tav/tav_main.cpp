// Entry of `tav`, the manager's command line: one subcommand per user task.
#include <cstdio>
#include <cstring>
#include <string_view>

#include "commlib/package.h"
#include "os/ExtUtils.h"
#include "tav/TavAdmin.h"
#include "tav/TavAsk.h"
#include "tav/TavCli.h"
#include "tav/TavDiscover.h"
#include "tav/TavMaint.h"
#include "tav/TavOutput.h"
#include "tav/TavResults.h"
#include "tav/TavRun.h"
#include "tav/TavRuns.h"

namespace {

// One entry of the dispatch table: the exact word matched against argv[1], the function that runs
// it, and the usage text printed by help and --help.
struct Subcommand {
  const char* Name;
  // Every handler gets the full argv and first, the index of the first argument after the
  // subcommand's name.
  int (*Run)(int argc, char** argv, int first);
  const char* Usage;
};

// Declared ahead because kSubcommands points at Help, while Help itself searches kSubcommands.
int Help(int argc, char** argv, int first);

// Serves both `tav version` and `tav --version`, reached with first = 2 in both cases.
int Version(int argc, char**, int first) {
  // Any argument after the word is a usage error, e.g. `tav version -v` exits with kExitUsage.
  if (first < argc) {
    std::fprintf(stderr, "tav: usage: tav version | tav --version\n");
    return tak::kExitUsage;
  }
  std::printf("tav %s\n", tak::PackageVersion());
  return tak::kExitOk;
}

// The table's order is the order PrintUsage prints in and the order main and Help search in; names
// are matched whole and case-sensitively, so each name must be unique for its entry to be
// reachable.
const Subcommand kSubcommands[] = {
    {"setup", tak::TavSetup,
     "tav setup --top DIR --work DIR [--share DIR] [--server PATH] [--replace]\n"
     "    Creates the top and work trees, installs the shipped DTDs and relations files\n"
     "    (scrambled), registers the Informix component server (default: TAK_INFORMIX beside\n"
     "    tav) as interface tak_informix and creates the default templates."},
    {"profile", tak::TavProfile,
     "tav profile create NAME --template T [--type TYPE] [VAR=VALUE ...]\n"
     "tav profile create NAME --discover [--server S] [--database D] [--dir DIR ...] [VAR=VALUE ...]\n"
     "tav profile set NAME VAR=VALUE ...\n"
     "tav profile show NAME | list [--json] | check NAME | delete NAME\n"
     "tav profile test NAME [--port N | --socket PATH] [--config FILE] [--trace LEVEL]\n"
     "    Profiles describe one connection; NAME is 1 to 256 letters, digits, '_', '.' and\n"
     "    blanks (not . or ..), the names the component listener accepts. The informix\n"
     "    template holds LIBRARY_PATH, INFORMIXDIR (server installation),\n"
     "    INFORMIXDIR_ICONNECT (client installation), INFORMIXSERVER, ONCONFIG, DATABASE,\n"
     "    PATH, INFORMIXSQLHOSTS and ROLE.\n"
     "    Values of secret variables are never shown. --discover fills the Informix variables\n"
     "    from the installation found (see discover) and checks the new profile. test starts\n"
     "    the profile's component server through the component listener (--socket, else\n"
     "    --port, else TAK_ListenSocket, else TAK_PortNr of --config or the configuration\n"
     "    file), opens and closes its connection in a throw-away output."},
    {"discover", tak::TavDiscover,
     "tav discover [--dir DIR ...] [--json]\n"
     "    Finds the Informix installations of this machine among the directories given, the\n"
     "    installation of INFORMIXDIR, those of INFORMIX_SEARCH_DIRS (DIR:DIR...) and\n"
     "    /opt/informix and /opt/IBM/informix; prints per server installation its client\n"
     "    installations, library path, local and remote servers (host, protocol, service,\n"
     "    onconfig), version, databases with their roles and ODBC data sources. Exit status 1\n"
     "    when none is found."},
    {"group", tak::TavGroup,
     "tav group list [--json] | create GROUP | delete GROUP\n"
     "tav group install DIR [--name GROUP] [--replace]\n"
     "    Groups are the directories of TOP/Groups. install stores a plain-text question group\n"
     "    (definitions NAME.xml and their programs) scrambled into TOP/Groups/GROUP, but for\n"
     "    the programs of informix_os_bin questions, stored plain with mode 0770 as they run;\n"
     "    definitions are checked first. delete removes the group's files and directory."},
    {"question", tak::TavQuestion,
     "tav question list GROUP [--json] | show GROUP QUESTION | delete GROUP QUESTION\n"
     "tav question put GROUP FILE [--name QUESTION]\n"
     "tav question install ARCHIVE --group GROUP [--question QUESTION]\n"
     "    Question definitions of a group. put stores FILE after its DTD check (a refused\n"
     "    file leaves the stored one as it was); show prints it in plain text. install\n"
     "    unpacks a tar archive (the definition and its programs, no subdirectories, no\n"
     "    member outside the archive) and stores its files into the group, created when\n"
     "    missing, as group install does; files of an installed group (scrambled) are checked\n"
     "    and stored as they are. QUESTION defaults to ARCHIVE's name with .xml."},
    {"program", tak::TavProgram,
     "tav program list GROUP [--json] | put GROUP FILE [--name PROGRAM] [--type 1|2|3]\n"
     "tav program delete GROUP PROGRAM\n"
     "    Program files of a group (SQL files, scripts, binaries). put creates a missing\n"
     "    program with the type first: 1 shell script (.sh appended, mode 0770), 2 plain\n"
     "    (default), 3 ISO 8859-1 file."},
    {"dtd", tak::TavDtd,
     "tav dtd list [--json] | put FILE [--name NAME] | delete NAME\n"
     "    DTD files of TOP/Dtd (NAME.dtd)."},
    {"relations", tak::TavRelations,
     "tav relations show [--ipt] | put FILE [--ipt]\n"
     "    The relations file (templates and their types) or, with --ipt, the interface\n"
     "    relations file (interfaces and their program types). show creates it from its\n"
     "    DTD on first use; put stores FILE after its DTD check."},
    {"questions", tak::TavQuestions,
     "tav questions [--template T] [--type T]\n"
     "    Lists the installed questions."},
    {"ask", tak::TavAsk,
     "tav ask --profile P --output O [--config FILE] [--server PATH] [--args TEXT]\n"
     "        [--time-limit SEC] [--trace LEVEL] [--repeat N] GROUP/QUESTION.xml ...\n"
     "    Starts the component server on a socket pair, opens the profile's connection,\n"
     "    runs the questions and prints their status, round trip (TAV_EXEC + TAV_RESULTS\n"
     "    as seen from this side), times and result documents (in WORK/Output/O).\n"
     "    --repeat N asks each question N times and prints the minimum, median and\n"
     "    maximum round trip of each."},
    {"run", tak::TavRun,
     "tav run --profile P [--profile Q ...] --output O [--port N | --socket PATH] [--config FILE]\n"
     "        [--time-limit SEC] [--args TEXT] [--trace LEVEL] [--pack] [--json]\n"
     "        GROUP/QUESTION.xml ... | --group G\n"
     "    Opens (or creates) output O and its service document, starts one component server\n"
     "    per profile through the component listener of this machine (--socket, its Unix-domain\n"
     "    socket, else --port, else TAK_ListenSocket, else TAK_PortNr of --config or\n"
     "    the configuration file), asks every question on every connection (at most\n"
     "    --time-limit seconds each, default the connection time-out), closes everything and\n"
     "    with --pack packs O into Output.tar. One line per question (profile, question,\n"
     "    status, time, document), then a summary.\n"
     "    Time limits: a question past its limit fails with error 83; its server gets STS_TERM\n"
     "    and 3 s later its process tree is killed when this user may (the process must hold\n"
     "    the connection); the server also stops the question itself one second past the\n"
     "    limit, so the limit holds when the listener runs as another user. A server that\n"
     "    cannot be ended is named in the question's error.\n"
     "    Ctrl-C or SIGTERM ends every wait, stops the running servers, closes the service\n"
     "    document (no --pack) and exits with 130; a second Ctrl-C ends at once.\n"
     "    --json: stdout is one JSON object (format tav-run/1: counts, exit_status,\n"
     "    interrupted, complete, connections [profile, opened, error_number, error_text],\n"
     "    results [profile, group, question, question_number, status (answered, failed,\n"
     "    timed_out, error, not_run), start, end (ISO 8601 UTC), seconds, exit_status,\n"
     "    error_number, error_text, data_out, data_log]); the lines go to stderr.\n"
     "    Exit status: 0 all answered, 2 some question not answered, 4 some connection could\n"
     "    not be opened, 130 interrupted, 1 usage or set-up error."},
    {"output", tak::TavOutput,
     "tav output create NAME | create --unique | open NAME | list\n"
     "tav output status NAME [--latest] | size NAME | pack NAME [--trace LEVEL] | delete NAME\n"
     "tav output clean [--logs AGE] [--temp AGE] [--locks AGE]\n"
     "    Outputs are the directories of WORK/Output that collect the results of a run.\n"
     "    create makes one (--unique: a new Out_<stamp>_NNN); open checks that it exists and\n"
     "    is not locked by another process; status lists its files (time, size, name; with\n"
     "    --latest only the newest); pack moves its .xml and non-empty .eref/.bref files into\n"
     "    its Output.tar (all or nothing: a failed pack leaves Output.tar and the files as they\n"
     "    were) and prints the archive's path; clean deletes log, temporary and lock\n"
     "    files older than AGE seconds. A locked output is neither opened, packed nor deleted."},
    {"version", Version, "tav version | tav --version\n    Prints the version of tav."},
    {"export", tak::TavExport,
     "tav export [--format csv|jsonl|sqlite] [--out PATH] [--what data|log|events|results] SOURCE...\n"
     "    Reads results and writes them as CSV (one RFC 4180 file per question in the --out\n"
     "    directory, or standard output for one question), JSON lines (--out FILE or standard\n"
     "    output) or an SQLite database (--out FILE; one table per question, loading a source\n"
     "    again replaces its rows). A SOURCE is a data_out or data_log document, an output\n"
     "    directory, an Output.tar or a run directory RUN/HOST/Output.tar. Every row carries\n"
     "    the tag columns tav_source, tav_run, tav_host, tav_profile, tav_group, tav_question,\n"
     "    tav_q_nr, tav_q_version, tav_output and tav_document. --what log exports the log\n"
     "    documents, results and events the service documents' question results and events.\n"
     "    Nothing is written under the final name unless everything was read. Exit status 1 on\n"
     "    error."},
    {"diff", tak::TavDiff,
     "tav diff [--key COL,...] [--ignore COL,...] [--top DIR] [--format text|csv|jsonl] OLD NEW\n"
     "    Compares the data rows of two sources per host, profile and question, matched on\n"
     "    the key columns (default: every column not ignored): rows added, removed or changed\n"
     "    (the column with its old and new value), columns added or removed. With --top, a\n"
     "    question whose installed definition names q_key or q_volatile columns gets them as\n"
     "    its --key or --ignore when those are not given (the definition is TOP/Groups/GROUP/\n"
     "    QUESTION when a run summary names them, else the one with the document's number).\n"
     "    Exit status 0 no difference, 3 differences, 1 error (also for a key that occurs\n"
     "    twice on one side)."},
    {"runs", tak::TavRuns,
     "tav runs merge RUNDIR | status RUNDIR [--json] | pending RUNDIR --host H [--json]\n"
     "tav runs report RUNDIR --html FILE\n"
     "    Run directories collected from a fleet: RUNDIR/HOST/Output.tar with the tav-run/1\n"
     "    document of the host's latest attempt (summary.json; earlier ones summary.N.json) or\n"
     "    unreachable.json. merge writes RUNDIR/manifest.json (tak-run-manifest/1: hosts, one\n"
     "    record per host, profile and question, counts; the latest attempt's record wins, an\n"
     "    answered one is never replaced), whole or not at all. status prints it (--json: the\n"
     "    document). pending lists the pairs of host H not answered yet (--json: grouped as\n"
     "    runs). Exit status: 0 every pair answered, 2 some pair not answered, 1 error.\n"
     "    report writes one self-contained HTML page: the matrix of hosts and questions\n"
     "    coloured by status (several profiles of a host share a cell), the counts, the time\n"
     "    limits hit, the unreachable hosts, the first 100 rows of every answered question as\n"
     "    a sortable table with the full row count, and the events of each host; exit status\n"
     "    1 on error."},
    {"help", Help, "tav help [SUBCOMMAND]\n    This text."},
};

// Prints the general header, which names the top and work environment variables and the default
// configuration file, and then every entry's usage text followed by a blank line.
void PrintUsage(FILE* out) {
  std::fprintf(out,
               "usage: tav SUBCOMMAND [options]\n\n"
               "Subcommands that use the top and work trees take --top DIR --work DIR (or the\n"
               "environment settings %s and %s, or TAV_TopDir and TAV_WorkDir of the\n"
               "configuration file given with --config); discover, export, runs, help and version\n"
               "use none, and diff reads question definitions from --top when it is given.\n"
               "The configuration file: --config FILE where a subcommand takes it, else %s.\n\n",
               tak::kTopDirEnvVar, tak::kWorkDirEnvVar, tak::DefaultConfigFile().c_str());
  // Usage texts hold no trailing newline, so "\n\n" ends each one and leaves a blank line between
  // entries.
  for (const Subcommand& s : kSubcommands) std::fprintf(out, "%s\n\n", s.Usage);
}

// Only argv[first] is looked at; any later arguments are ignored.
int Help(int argc, char** argv, int first) {
  if (first < argc) {
    for (const Subcommand& s : kSubcommands) {
      // strcmp compares the word whole, so a prefix such as "ru" matches nothing and is reported
      // as unknown.
      if (std::strcmp(argv[first], s.Name) == 0) {
        // Unlike PrintUsage, only the matching entry's text is printed, without the general
        // header.
        std::printf("%s\n", s.Usage);
        return tak::kExitOk;
      }
    }
    // An unknown name goes to stderr with kExitUsage, while plain `tav help` prints everything to
    // stdout with kExitOk.
    std::fprintf(stderr, "tav: unknown subcommand '%s'\n", argv[first]);
    return tak::kExitUsage;
  }
  PrintUsage(stdout);
  return tak::kExitOk;
}

}  // namespace

// Dispatches on argv[1]: the help and version flags first, then an exact search of kSubcommands;
// anything else is a usage error.
int main(int argc, char** argv) {
  // The trees are shared with the listener's user through a group (see README).
  tak::__ShareCreatedFilesWithGroup();
  if (argc < 2) {
    // With no subcommand the full usage goes to stderr and the exit is kExitUsage, unlike `tav
    // help`, which prints to stdout and exits 0.
    PrintUsage(stderr);
    return tak::kExitUsage;
  }
  const std::string_view word = argv[1];
  // first = 2 lets `tav -h run` print only run's usage, just as `tav help run` does.
  if (word == "-h" || word == "--help") return Help(argc, argv, 2);
  // `tav --version` takes the same path as `tav version`, so an extra argument after it is a usage
  // error as well.
  if (word == "--version") return Version(argc, argv, 2);
  for (const Subcommand& s : kSubcommands) {
    if (word != s.Name) continue;
    // The scan covers every argument after the subcommand's name, not only the first, so `tav run
    // --profile P -h` prints run's usage and exits 0 without running anything.
    for (int i = 2; i < argc; ++i) {
      const std::string_view arg = argv[i];
      // Arguments after "--" are left to the subcommand, so a "-h" there is not taken as a request
      // for help.
      if (arg == "--") break;
      if (arg == "--help" || arg == "-h") {
        std::printf("%s\n", s.Usage);
        return tak::kExitOk;
      }
    }
    // The first matching entry runs and its return value becomes the process exit status.
    return s.Run(argc, argv, 2);
  }
  // Reached for any first word that is neither a handled flag nor a table name, including other
  // options such as "--top".
  std::fprintf(stderr, "tav: unknown subcommand '%s' (see: tav help)\n", argv[1]);
  return tak::kExitUsage;
}
