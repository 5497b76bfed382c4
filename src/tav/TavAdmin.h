// The administration subcommands of `tav`: setting up a top/work tree, profiles and listing
// the installed questions (the installed files themselves are maintained in TavMaint.h).
// Each is a thin layer over the manager library; it prints what it did on standard output
// and why it failed on standard error.
//
// Every operation takes the arguments after its subcommand word(s) (argv[first..argc)) and
// returns the process exit status (kExitOk, kExitFailed, kExitUsage). Single-threaded.
#pragma once

namespace tak {

// ---- Trees ----

// tav setup --top DIR --work DIR [--share DIR] [--server PATH] [--replace]
// Creates the trees, installs the shipped DTDs and relations files scrambled, registers the
// Informix component server as the interface tak_informix (a link in TOP/Interfaces) and
// creates the default templates whose interface is installed. Without --replace what is
// already installed stays as it is.
int TavSetup(int argc, char** argv, int first);

// ---- Profiles ----

// tav profile create NAME --template T [--type TYPE] [VAR=VALUE ...]   (type: the template)
// tav profile set NAME VAR=VALUE ...
// tav profile show NAME | list | check NAME | delete NAME
// Values are checked by the profile layer before they are stored; a created profile whose
// values are refused is removed again. Secret values (attribute 'p') are shown masked.
int TavProfile(int argc, char** argv, int first);

// ---- Questions ----

// tav questions [--template T] [--type T]
// The installed questions, in repository order, optionally only those serving a template
// (and of a type).
int TavQuestions(int argc, char** argv, int first);

}  // namespace tak
