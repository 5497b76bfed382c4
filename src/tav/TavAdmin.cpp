// The maintenance subcommands of `tav`: trees, profiles, question groups, the repository.
#include "tav/TavAdmin.h"

#include <unistd.h>

#include <algorithm>
#include <cerrno>
#include <cstdio>
#include <string>
#include <vector>

#include "formats/ExtCrypt.h"
#include "formats/ExtFiles.h"
#include "base/ExtStrings.h"
#include "base/TStrings.h"
#include "base/TText.h"
#include "manager/TAV_FileFunc.h"
#include "manager/TAV_ProfileFunc.h"
#include "manager/TAV_ReposFunc.h"
#include "manager/TAV_Utils.h"
#include "tav/TavCli.h"
#include "tav/TavRun.h"
#include "tav/TavDiscover.h"

namespace tak {

namespace {

// Collects every field that ForEachField yields from `text` between `separator` bytes into its own
// string, in order.
std::vector<std::string> SplitList(std::string_view text, char separator) {
  std::vector<std::string> items;
  ForEachField(separator, text, [&](std::string_view item) { items.emplace_back(item); });
  return items;
}

// ---- Interfaces ----

// TOP/Interfaces/tak_informix as a link to the component server program.
bool InstallInformixInterface(const std::string& server, bool replace) {
  std::string absolute;
  // The server is resolved to an absolute path so that the symlink made below still points at it
  // whatever the working directory is later; X_OK also refuses a file this process could not run.
  if (!__GetAbsPath(server.c_str(), absolute) || ::access(absolute.c_str(), X_OK) != 0) {
    PrintFailure("the component server " + server + " is not an executable program (give it with --server PATH)");
    return false;
  }
  std::string link;
  // The link's path is built from kInformixInterface, so the registered name is the same whatever
  // the program file is called.
  BuildInterfaceFSpec(kInformixInterface, link);
  const bool present = ::access(link.c_str(), F_OK) == 0;
  // An existing entry without --replace counts as success, so setup goes on to the definitions and
  // templates with the installed interface.
  if (present && !replace) {
    std::printf("interface:      %s (kept)\n", link.c_str());
    return true;
  }
  // An entry to replace, or a link whose program is gone (access() does not see it), goes.
  if (::unlink(link.c_str()) != 0 && errno != ENOENT) {
    OSError err;
    // errno is read right after unlink so the message names the error of that call.
    SetOSError(errno, link.c_str(), err);
    PrintOSError(stderr, "cannot replace the interface", err);
    return false;
  }
  // Links to the absolute path found above, not to `server` as given.
  if (::symlink(absolute.c_str(), link.c_str()) != 0) {
    OSError err;
    SetOSError(errno, link.c_str(), err);
    PrintOSError(stderr, "cannot register the interface", err);
    return false;
  }
  std::printf("interface:      %s -> %s\n", kInformixInterface, absolute.c_str());
  return true;
}

// ---- Profile values ----

// Sets the values of `assignments` (NAME=VALUE each) in the data lines of a profile; every
// NAME must be a variable of the profile.
bool ApplyAssignments(const std::vector<std::string>& assignments, std::vector<std::string>& lines) {
  // Assignments are applied one after another to `lines`; the first bad one returns false with the
  // earlier ones already changed in memory, which is harmless because callers store the lines only
  // after this returns true.
  for (const std::string& assignment : assignments) {
    const std::size_t eq = assignment.find('=');
    // eq == 0 refuses an empty name such as "=5"; a value may be empty ("NAME=").
    if (eq == std::string::npos || eq == 0) {
      PrintFailure("'" + assignment + "' is not of the form NAME=VALUE");
      return false;
    }
    // The whole assignment is searched, name included, and refused before any line is touched.
    if (assignment.find_first_of("\x01\x02\n\r") != std::string::npos) {
      PrintFailure("the value of " + assignment.substr(0, eq) + " holds a line break or a control byte");
      return false;
    }
    // The '=' is kept in the prefix so that PORT=1 matches the line "PORT=..." but not
    // "PORTX=...".
    const std::string_view prefix(assignment.data(), eq + 1);  // "NAME="
    bool found = false;
    for (std::string& line : lines) {
      VariableLine fields;
      // Lines that do not split into variable fields are passed over, not reported; only the first
      // line whose assignment starts with the prefix is changed.
      if (!SplitVariableLine(line, fields) || fields.Assignment.substr(0, prefix.size()) != prefix) continue;
      std::string updated;
      // The line is rebuilt as attributes, separator, export type, separator, then the new
      // NAME=VALUE, so a variable's attributes and export type never change here.
      updated.append(fields.Attributes).append(1, kTAVFieldSep).append(fields.ExportType).append(1, kTAVFieldSep);
      updated.append(assignment);
      line = std::move(updated);
      found = true;
      break;
    }
    // Only existing variables can be set; an unknown name is not added to the profile.
    if (!found) {
      PrintFailure("the profile has no variable " + std::string(prefix.substr(0, eq)) +
                   " (tav profile show NAME lists its variables)");
      return false;
    }
  }
  return true;
}

bool LoadProfileLines(const std::string& name, std::vector<std::string>& lines) {
  TAVError rec;
  std::string data;
  if (!GetProfile(name, data, rec)) {
    PrintTAVError(stderr, "cannot read profile " + name, rec);
    return false;
  }
  // One element per variable line, the inverse of the joining in StoreProfileLines.
  lines = SplitList(data, kTAVListSep);
  return true;
}

bool StoreProfileLines(const std::string& name, const std::vector<std::string>& lines) {
  std::string data;
  // Joins with kTAVListSep between lines and none at the end: {"A=1", "B=2"} gives "A=1",
  // separator, "B=2".
  for (std::size_t i = 0; i < lines.size(); ++i) {
    if (i > 0) data.push_back(kTAVListSep);
    data.append(lines[i]);
  }
  TAVError rec;
  // The profile layer may refuse the values; its error is printed and nothing else is retried.
  if (!PutProfile(name, data.data(), data.size(), rec)) {
    PrintTAVError(stderr, "profile " + name + " refused its values", rec);
    return false;
  }
  return true;
}

int ProfileCreate(const CliArgs& args) {
  const bool discover = args.Flag("discover");
  // Positional[0] is the action word "create" and Positional[1] the name, so at least two are
  // needed, plus either --template or --discover.
  if (args.Positional.size() < 2 || (!args.Has("template") && !discover)) {
    PrintFailure("usage: tav profile create NAME --template T [--type TYPE] [VAR=VALUE ...]\n"
                 "       tav profile create NAME --discover [--server S] [--database D] [--dir DIR ...]");
    return kExitUsage;
  }
  const std::string& name = args.Positional[1];
  // With --discover alone the template defaults to kInformixTemplate, and the type defaults to the
  // template's name in either case.
  const std::string templateName = args.Value("template", kInformixTemplate);
  const std::string type = args.Value("type", templateName);
  // The name is refused before discovery runs: nothing is looked for or written for a
  // profile that could not be stored.
  if (!IsLegalProfileName(name)) {
    std::string message = "'";
    message += PrintableName(name);
    message += "' is not a legal profile name (1 to 256 letters, digits, '_', '.', blank; not . or ..)";
    PrintFailure(message);
    return kExitFailed;
  }
  // Discovered values first, so that VAR=VALUE on the command line overrides them.
  std::vector<std::string> assignments;
  if (discover &&
      !DiscoverProfileVariables(args.ValuesOf("dir"), args.Value("server"), args.Value("database"), assignments)) {
    return kExitFailed;
  }
  // Command-line assignments go after the discovered ones, and ApplyAssignments applies them in
  // order: a discovered DB=a followed by DB=b from the command line leaves DB=b in the profile.
  assignments.insert(assignments.end(), args.Positional.begin() + 2, args.Positional.end());
  TAVError rec;
  // The profile is created from its template first, so its variable lines exist for the
  // assignments to find.
  if (!CreateProfile(name, templateName, type, rec)) {
    PrintTAVError(stderr, "cannot create profile " + name, rec);
    return kExitFailed;
  }
  std::vector<std::string> lines;
  // Short-circuits: a load, assignment or store failure skips the rest and leads to the deletion
  // below.
  bool made = LoadProfileLines(name, lines) && ApplyAssignments(assignments, lines) && StoreProfileLines(name, lines);
  // Only a discovered profile is checked for completeness; one made from --template may still lack
  // values that profile set supplies later.
  if (made && discover && !CheckProfile("tav", name, rec)) {
    PrintTAVError(stderr, "the discovered profile " + name + " is not complete", rec);
    made = false;
  }
  if (!made) {
    TAVError ignored;
    DeleteProfile(name, ignored);  // a profile is made whole or not at all
    return kExitFailed;
  }
  std::printf("profile %s created (template %s, type %s)%s\n", name.c_str(), templateName.c_str(), type.c_str(),
              discover ? " and checked" : "");
  return kExitOk;
}

int ProfileSet(const CliArgs& args) {
  // Needs the action word, the name and at least one assignment.
  if (args.Positional.size() < 3) {
    PrintFailure("usage: tav profile set NAME VAR=VALUE ...");
    return kExitUsage;
  }
  const std::string& name = args.Positional[1];
  const std::vector<std::string> assignments(args.Positional.begin() + 2, args.Positional.end());
  std::vector<std::string> lines;
  // Storing is the last step, so a refused assignment leaves the stored profile exactly as it was.
  if (!LoadProfileLines(name, lines) || !ApplyAssignments(assignments, lines) || !StoreProfileLines(name, lines)) {
    return kExitFailed;
  }
  std::printf("profile %s updated\n", name.c_str());
  return kExitOk;
}

int ProfileShow(const CliArgs& args) {
  if (args.Positional.size() != 2) {
    PrintFailure("usage: tav profile show NAME");
    return kExitUsage;
  }
  const std::string& name = args.Positional[1];
  TAVError rec;
  std::string templateName, type, interfaceName;
  // Template, type and interface are read before the variable lines; a profile whose header cannot
  // be read is reported without its variables.
  if (!GetTemplateTypeInterfaceFromProfile(name, templateName, type, interfaceName, rec)) {
    PrintTAVError(stderr, "cannot read profile " + name, rec);
    return kExitFailed;
  }
  std::vector<std::string> lines;
  if (!LoadProfileLines(name, lines)) return kExitFailed;
  std::printf("profile:   %s\ninterface: %s\ntemplate:  %s\ntype:      %s\nvariables:\n", name.c_str(),
              interfaceName.c_str(), templateName.c_str(), type.c_str());
  for (const std::string& line : lines) {
    VariableLine fields;
    if (!SplitVariableLine(line, fields)) {
      std::printf("  (corrupt variable line)\n");
      continue;
    }
    const std::size_t eq = fields.Assignment.find('=');
    // Without '=' the whole assignment is taken as the name and the value shows as empty.
    const std::string_view varName = fields.Assignment.substr(0, eq);
    std::string_view value = eq == std::string_view::npos ? std::string_view() : fields.Assignment.substr(eq + 1);
    // Secret values never leave the store: only whether one is set is shown.
    if (fields.Attributes.find('p') != std::string_view::npos && !value.empty()) value = kSecretValueMask;
    const std::string left = std::string(varName) + "=" + std::string(value);
    // %.*s with explicit lengths is used because the fields are string_views that need not end in
    // a null byte.
    std::printf("  %-48s [attributes %.*s, export %.*s]\n", left.c_str(), static_cast<int>(fields.Attributes.size()),
                fields.Attributes.data(), static_cast<int>(fields.ExportType.size()), fields.ExportType.data());
  }
  return kExitOk;
}

int ProfileList(bool json) {
  TAVError rec;
  std::string list;
  if (!ExistingProfiles(list, rec)) {
    PrintTAVError(stderr, "cannot list the profiles", rec);
    return kExitFailed;
  }
  if (json) {
    // {"profiles": [{"name", "template", "type", "interface"}]}; "" for what cannot be read.
    std::string out = "{\"profiles\": [";
    bool first = true;
    for (const std::string& name : SplitList(list, kTAVListSep)) {
      std::string templateName, type, interfaceName;
      // The result is ignored here so that an unreadable profile still appears in the JSON with
      // empty fields.
      GetTemplateTypeInterfaceFromProfile(name, templateName, type, interfaceName, rec);
      out += std::string(first ? "" : ", ") + "{\"name\": " + JsonString(name) + ", \"template\": " +
             JsonString(templateName) + ", \"type\": " + JsonString(type) + ", \"interface\": " +
             JsonString(interfaceName) + "}";
      first = false;
    }
    std::printf("%s]}\n", out.c_str());
    return kExitOk;
  }
  for (const std::string& name : SplitList(list, kTAVListSep)) {
    std::string templateName, type, interfaceName;
    if (GetTemplateTypeInterfaceFromProfile(name, templateName, type, interfaceName, rec)) {
      std::printf("%-24s template %-12s type %-12s interface %s\n", name.c_str(), templateName.c_str(), type.c_str(),
                  interfaceName.c_str());
    } else {
      // rec holds the error of the GetTemplateTypeInterfaceFromProfile call that just failed.
      std::printf("%-24s (unreadable: TAV error %d)\n", name.c_str(), rec.Number);
    }
  }
  return kExitOk;
}

int ProfileCheck(const CliArgs& args) {
  if (args.Positional.size() != 2) {
    PrintFailure("usage: tav profile check NAME");
    return kExitUsage;
  }
  TAVError rec;
  if (!CheckProfile("tav", args.Positional[1], rec)) {
    PrintTAVError(stderr, "profile " + args.Positional[1] + " is not complete", rec);
    return kExitFailed;
  }
  std::printf("profile %s is complete\n", args.Positional[1].c_str());
  return kExitOk;
}

int ProfileDelete(const CliArgs& args) {
  if (args.Positional.size() != 2) {
    PrintFailure("usage: tav profile delete NAME");
    return kExitUsage;
  }
  TAVError rec;
  // Existence is checked first, so a missing profile is reported with ProfileExists's error rather
  // than whatever deleting a missing one would give.
  if (!ProfileExists("tav", args.Positional[1], rec) || !DeleteProfile(args.Positional[1], rec)) {
    PrintTAVError(stderr, "cannot delete profile " + args.Positional[1], rec);
    return kExitFailed;
  }
  std::printf("profile %s deleted\n", args.Positional[1].c_str());
  return kExitOk;
}

}  // namespace

// ---- Subcommands ----

int TavSetup(int argc, char** argv, int first) {
  CliArgs args;
  // The first set lists options that take a value, the second the bare flags.
  if (!ParseOrComplain(argc, argv, first, {{"top", "work", "share", "server"}, {"replace"}}, args)) return kExitUsage;
  if (!args.Positional.empty()) {
    PrintFailure("usage: tav setup --top DIR --work DIR [--share DIR] [--server PATH] [--replace]");
    return kExitUsage;
  }
  if (!OpenTrees(args)) return kExitFailed;
  // Held until return, so every exit path below leaves with the trees opened above.
  TreesGuard guard;
  const bool replace = args.Flag("replace");
  std::printf("top directory:  %s\nwork directory: %s\n", GetTAVTopDir().c_str(), GetTAVWorkDir().c_str());

  // --share wins; otherwise FindShareDir's guess, where an empty result means none was found.
  const std::string share = args.Value("share", FindShareDir());
  if (share.empty()) {
    PrintFailure("the shipped definitions (share/dtd, share/relations) were not found; give --share DIR");
    return kExitFailed;
  }
  TAVError rec;
  if (!InstallSharedDefinitions(share.c_str(), replace, rec)) {
    PrintTAVError(stderr, "cannot install the definitions of " + share, rec);
    return kExitFailed;
  }
  std::printf("definitions:    %s\n", share.c_str());

  // The interface is registered before the templates are created, so that the informix template
  // has its interface when CreateDefaultTemplates runs.
  if (!InstallInformixInterface(args.Value("server", DefaultServerPath()), replace)) return kExitFailed;
  // Templates whose interface (component server) is not installed are not created.
  CreateDefaultTemplates(false, replace);
  std::string templates;
  if (!ExistingTemplates(templates, rec)) {
    PrintTAVError(stderr, "cannot list the templates", rec);
    return kExitFailed;
  }
  std::string shown = templates;
  // List separators become blanks only in the copy that is printed.
  std::replace(shown.begin(), shown.end(), kTAVListSep, ' ');
  std::printf("templates:      %s\n", shown.c_str());
  // Setup fails if the informix template is still missing after all the steps above, for instance
  // when it was not created.
  if (!TemplateExists("tav", kInformixTemplate, rec)) {
    PrintTAVError(stderr, "the informix template is missing", rec);
    return kExitFailed;
  }
  return kExitOk;
}

int TavProfile(int argc, char** argv, int first) {
  CliArgs args;
  // The option set is the union over all profile actions; each action reads only the options it
  // needs.
  if (!ParseOrComplain(argc, argv, first,
                       {{"top", "work", "template", "type", "server", "database", "dir", "port", "socket", "config",
                         "trace"},
                        {"discover", "json"}},
                       args)) {
    return kExitUsage;
  }
  const std::string action = args.Positional.empty() ? "" : args.Positional[0];
  // The action is checked before OpenTrees, so a usage error leaves the trees unopened.
  if (action != "create" && action != "set" && action != "show" && action != "list" && action != "check" &&
      action != "delete" && action != "test") {
    PrintFailure("usage: tav profile create|set|show|list|check|test|delete ... (see: tav help)");
    return kExitUsage;
  }
  if (!OpenTrees(args)) return kExitFailed;
  TreesGuard guard;
  if (action == "create") return ProfileCreate(args);
  if (action == "set") return ProfileSet(args);
  if (action == "show") return ProfileShow(args);
  if (action == "check") return ProfileCheck(args);
  if (action == "delete") return ProfileDelete(args);
  if (action == "test") return ProfileTest(args);
  // Every other action has returned above, so what reaches here is "list".
  return ProfileList(args.Flag("json"));
}

int TavQuestions(int argc, char** argv, int first) {
  CliArgs args;
  if (!ParseOrComplain(argc, argv, first, {{"top", "work", "template", "type"}, {}}, args)) return kExitUsage;
  if (!args.Positional.empty()) {
    PrintFailure("usage: tav questions [--template T] [--type T]");
    return kExitUsage;
  }
  if (!OpenTrees(args)) return kExitFailed;
  TreesGuard guard;
  // kReposAll as the default means no filtering on that field.
  const std::string templateName = args.Value("template", kReposAll);
  const std::string type = args.Value("type", kReposAll);
  TText lines;
  TAVError rec;
  if (!BuildRepository(lines, rec)) {
    PrintTAVError(stderr, "cannot read the repository", rec);
    return kExitFailed;
  }
  // Repository line: tree info, templates, types, question file, number, "0", group, short
  // description, program type.
  std::printf("%-36s %-6s %-20s %-24s %s\n", "QUESTION", "NR", "PROGRAM TYPE", "TEMPLATES/TYPES", "DESCRIPTION");
  // An empty TText handle gives no lines, so only the header is printed.
  const int32_t count = lines ? lines->Count : 0;
  for (int32_t i = 0; i < count; ++i) {
    const std::vector<std::string> f = SplitList((*lines)[i], kReposFieldSep);
    // Lines with fewer than the nine fields listed above are skipped, not reported.
    if (f.size() < 9) continue;
    // With a template given, a line must serve that template and, when a type is given too, that
    // type; --type alone filters nothing.
    if (templateName != kReposAll &&
        (!TemplateMatches(templateName, f[1]) || (type != kReposAll && !TypeMatches(type, f[2])))) {
      continue;
    }
    std::string templates = f[1] + "/" + f[2];
    // Lists inside the template and type fields are shown with commas instead of kReposListSep.
    std::replace(templates.begin(), templates.end(), kReposListSep, ',');
    // The question is shown as GROUP/FILE, the form that tav ask takes.
    const std::string question = f[6] + "/" + f[3];
    std::printf("%-36s %-6s %-20s %-24s %s\n", question.c_str(), f[4].c_str(), f[8].c_str(), templates.c_str(),
                f[7].c_str());
  }
  return kExitOk;
}

}  // namespace tak
