// The subcommands of `tav` that maintain what is installed under the top directory: question
// groups, question definitions, program files, DTD files and the two relations files, and
// the installation of questions from tar archives and of whole plain-text group directories.
// Each is a thin layer over the maintenance operations of the repository module, so that
// what it stores is scrambled and XML is checked against its DTD first. Lists print one name
// a line, or a JSON array with --json.
//
// Every operation takes the arguments after its subcommand word (argv[first..argc)) and
// returns the process exit status (kExitOk, kExitFailed, kExitUsage). Single-threaded.
#pragma once

namespace tak {

// tav group list [--json] | create GROUP | delete GROUP
// tav group install DIR [--name GROUP] [--replace]
// install: every question definition (".xml", read back as the component server reads it
// first) and every program file of DIR into TOP/Groups/GROUP (GROUP: the name of DIR unless
// --name is given). Nothing is written when a definition is refused. With --replace an
// existing group is deleted first.
int TavGroup(int argc, char** argv, int first);

// tav question list GROUP [--json] | show GROUP QUESTION | put GROUP FILE [--name QUESTION]
//   | delete GROUP QUESTION | install ARCHIVE --group GROUP [--question QUESTION]
// install: QUESTION defaults to the archive's name with ".xml" in place of its extension.
int TavQuestion(int argc, char** argv, int first);

// tav program list GROUP [--json] | put GROUP FILE [--name PROGRAM] [--type 1|2|3]
//   | delete GROUP PROGRAM
// put: a program that does not exist yet is created first with the type (default 2; type 1
// is a shell script: ".sh" appended, permissions 0770).
int TavProgram(int argc, char** argv, int first);

// tav dtd list [--json] | put FILE [--name NAME] | delete NAME
int TavDtd(int argc, char** argv, int first);

// tav relations show [--ipt] | put FILE [--ipt]
// show: created from its DTD on first use.
int TavRelations(int argc, char** argv, int first);

}  // namespace tak
