// IP address filter: the reader of "enabled.txt", the process-wide table, the admission of
// peers and the administration of the file.
#include "commlib/ipfilter.h"

#include <arpa/inet.h>
#include <fcntl.h>
#include <strings.h>
#include <sys/stat.h>
#include <time.h>
#include <unistd.h>

#include <cerrno>
#include <cstdint>
#include <cstdio>
#include <cstring>
#include <string>
#include <string_view>
#include <vector>

#include "base/Handles.h"
#include "base/TStrings.h"
#include "commlib/cs_comm.h"
#include "commlib/sysfunc.h"
#include "commlib/trace.h"

namespace tak {

namespace {

// ---- Process-wide state ----

// One allowed network.
struct FilterEntry {
  int Services = 0;  // services the entry opens (SERVICE_ bits)
  in_addr Mask{};    // network byte order
  in_addr Address{};
};

using FilterTable = std::vector<FilterEntry>;

// What the filter knows of the file it read last, to see whether it has changed since.
struct FileState {
  bool Known = false;  // false: never read, or it could not be opened
  off_t Size = -1;
  dev_t Dev = 0;
  ino_t Ino = 0;
  timespec Mtime{};
  timespec Ctime{};
  // Modified less than a second before it was read: a later edit within the same clock tick
  // would leave size and times as they are, so such a file counts as changed.
  bool Racy = false;
};

struct FilterState {
  // The table of every listener of the process; grown by kTableGrowth entries at a time and
  // tried from the last entry to the first.
  FilterTable Table;
  // Services of every load so far (widened): the sections the table holds. A process may run
  // listeners of several services, and a later load must not drop an earlier one's sections.
  int LoadMask = 0;
  // A load of every section was asked for (negative services).
  bool LoadAll = false;
  // A load for a listener (services >= 0) has run: only the first one writes a default file.
  bool ListenerLoaded = false;
  // Own host address, set by the caller or looked up once.
  bool OwnLookedUp = false;
  bool OwnKnown = false;
  in_addr Own{};
  FileState File;
  // Flags given by the caller, added to the process trace mask for the filter's lines.
  unsigned TraceFlags = 0;
  // The own network is admitted without an entry and goes into a generated default file.
  bool AdmitOwnNetwork = true;
};

FilterState& State() {
  static FilterState state;
  return state;
}

constexpr std::size_t kTableGrowth = 16;
constexpr uint32_t kOwnNetworkMask = 0xFFFFFF00u;  // host byte order
constexpr int kAllServices = SERVICE_SRV | SERVICE_LDF | SERVICE_TAV | SERVICE_TAK;
// Longest host name written into the comment line of EnableTavPort, so that the line stays
// within the line limit of the file.
constexpr std::size_t kCommentHostMax = 190;

bool On(unsigned mask) { return TraceAny(mask) || (State().TraceFlags & mask) != 0; }

// ---- Small helpers ----

// The dotted form of an address, held by value so several fit in one trace call.
struct Dotted {
  char Text[INET_ADDRSTRLEN];
};

Dotted ToDotted(in_addr addr) {
  Dotted d;
  if (inet_ntop(AF_INET, &addr, d.Text, sizeof d.Text) == nullptr) std::strcpy(d.Text, "?");
  return d;
}

// A strict dotted quad; no other forms, no embedded NUL.
bool ParseDotted(std::string_view text, in_addr& out) {
  char buf[INET_ADDRSTRLEN];
  if (text.empty() || text.size() >= sizeof buf || text.find('\0') != std::string_view::npos)
    return false;
  std::memcpy(buf, text.data(), text.size());
  buf[text.size()] = '\0';
  return inet_pton(AF_INET, buf, &out) == 1;
}

bool SameWord(std::string_view a, const char* b) {
  return a.size() == std::strlen(b) && strncasecmp(a.data(), b, a.size()) == 0;
}

int Widen(int services) { return services == SERVICE_LDF ? SERVICE_LDF | SERVICE_TAV : services; }

struct ServiceName {
  const char* Name;
  int Bit;
};
constexpr ServiceName kServiceNames[] = {
    {"SRV", SERVICE_SRV}, {"LDF", SERVICE_LDF}, {"TAV", SERVICE_TAV}, {"TAK", SERVICE_TAK}};

// A list of service names separated by blanks, tabs or commas: its mask, or -1 when a name is
// empty (two commas in a row, a comma at either end, an empty list) or unknown.
int ParseServices(std::string_view list) {
  int mask = 0;
  bool valid = true;
  std::size_t start = 0;
  for (;;) {
    std::size_t comma = list.find(',', start);
    std::string_view piece = list.substr(
        start, comma == std::string_view::npos ? std::string_view::npos : comma - start);
    bool any = false;
    ForEachWord(piece, [&](std::string_view word) {
      any = true;
      int bit = 0;
      for (const ServiceName& s : kServiceNames)
        if (SameWord(word, s.Name)) bit = s.Bit;
      if (bit == 0) valid = false;
      mask |= bit;
    });
    if (!any) valid = false;
    if (comma == std::string_view::npos) break;
    start = comma + 1;
  }
  return valid ? mask : -1;
}

// "SRV, LDF, TAV, TAK" for the bits of `mask`; "*" for none.
std::string ServiceNames(int mask) {
  std::string out;
  for (const ServiceName& s : kServiceNames) {
    if ((mask & s.Bit) == 0) continue;
    if (!out.empty()) out += ", ";
    out += s.Name;
  }
  return out.empty() ? "*" : out;
}

// Reads the next line, without "\n" or "\r\n", into `line`; false at end of file. A line of
// more than `limit` characters comes back empty with `overlong` set: the rest of it has been
// read and dropped, so the next call starts at the following line and nothing of the long
// line is taken for a line of its own.
bool ReadLine(FILE* file, std::size_t limit, std::string& line, bool& overlong) {
  line.clear();
  overlong = false;
  bool any = false;
  int c;
  while ((c = std::getc(file)) != EOF) {
    any = true;
    if (c == '\n') break;
    if (line.size() <= limit)  // one more than the limit, room for a '\r'
      line.push_back(static_cast<char>(c));
    else
      overlong = true;
  }
  if (!any) return false;
  if (!line.empty() && line.back() == '\r') line.pop_back();
  if (line.size() > limit) overlong = true;
  if (overlong) line.clear();
  return true;
}

// True when an entry of `table` whose services meet `services` admits `peer`.
bool Matches(const FilterTable& table, int services, in_addr peer) {
  for (auto e = table.rbegin(); e != table.rend(); ++e) {
    if ((e->Services & services) != 0 &&
        (e->Address.s_addr & e->Mask.s_addr) == (peer.s_addr & e->Mask.s_addr))
      return true;
  }
  return false;
}

void AddEntry(FilterTable& table, int services, in_addr mask, in_addr address) {
  if (table.size() == table.capacity()) table.reserve(table.capacity() + kTableGrowth);
  table.push_back(FilterEntry{services, mask, address});
}

in_addr OwnNetworkMask() { return in_addr{htonl(kOwnNetworkMask)}; }

in_addr OwnNetwork() { return in_addr{State().Own.s_addr & OwnNetworkMask().s_addr}; }

// Adds the own network for `services` unless an entry admits the own address already.
void AddOwnNetwork(FilterTable& table, int services) {
  FilterState& s = State();
  if (!s.AdmitOwnNetwork || !s.OwnKnown || services == 0 || Matches(table, services, s.Own)) return;
  AddEntry(table, services, OwnNetworkMask(), OwnNetwork());
  if (On(TRACE_VERBOSE)) TraceMesg("local server IP address %s added", ToDotted(s.Own).Text);
}

void LookUpOwnAddress() {
  FilterState& s = State();
  if (s.OwnLookedUp) return;
  s.OwnLookedUp = true;
  std::size_t len = 0;
  sockaddr_in addr{};
  if (GetInetAddress(GetNameOfServer(len), addr) != CL_OK) return;
  s.Own = addr.sin_addr;
  s.OwnKnown = true;
}

// ---- Writing files ----

// Writes `text` as a new file at `path`, opened with `flags` (O_WRONLY and O_CREAT added),
// and forces it to disk. On failure the file is removed, `step` names the failing call
// ("fopen" or "write") and the mapped error is returned; else 0.
int WriteWholeFile(const char* path, int flags, const std::string& text, const char*& step) {
  UniqueFd fd(OpenFd(path, flags | O_WRONLY | O_CREAT, 0666));
  if (!fd.valid()) {
    step = "fopen";
    return SysGetErrorNumber();
  }
  int err = 0;
  if (!WriteAll(fd.get(), text.data(), text.size()) || fsync(fd.get()) != 0) err = errno;
  if (int e = fd.Close(); err == 0) err = e;
  if (err == 0) return CL_OK;
  unlink(path);
  step = "write";
  return SysMapErrorNumber(err);
}

// The default table: the own network open for every service.
void WriteDefaultFile() {
  FilterState& s = State();
  std::string text = "# Generated default IP address mask table (derived from ";
  text += ToDotted(s.Own).Text;
  text += ")\nBegin: SRV, LDF, TAV, TAK\n";
  text += ToDotted(OwnNetwork()).Text;
  text += "\t255.255.255.0\nEnd\n";
  // O_EXCL: a file that appeared meanwhile is never overwritten.
  const char* step = nullptr;
  int rc = WriteWholeFile(kFilterFile, O_EXCL | O_NOFOLLOW, text, step);
  if (rc != CL_OK && On(TRACE_ERRORS))
    TraceMesg("can't write default file %s [%s]", kFilterFile, SysGetErrorMessage(rc));
}

// ---- Reading "enabled.txt" ----

int64_t Nanos(const timespec& t) { return int64_t{t.tv_sec} * 1000000000 + t.tv_nsec; }

void Remember(FileState& file, const struct stat& st, const timespec& loadTime) {
  file.Known = true;
  file.Size = st.st_size;
  file.Dev = st.st_dev;
  file.Ino = st.st_ino;
  file.Mtime = st.st_mtim;
  file.Ctime = st.st_ctim;
  file.Racy = Nanos(st.st_mtim) >= Nanos(loadTime) - 1000000000;
}

// Size, identity or times differ from the remembered ones, or the file was read while it was
// fresh (see FileState::Racy).
bool HasChanged(const FileState& file, const struct stat& st) {
  return !file.Known || file.Racy || st.st_size != file.Size || st.st_dev != file.Dev ||
         st.st_ino != file.Ino || Nanos(st.st_mtim) != Nanos(file.Mtime) ||
         Nanos(st.st_ctim) != Nanos(file.Ctime);
}

void TraceSkipped(int lineNo) {
  if (On(TRACE_VERBOSE)) TraceMesg("line %d in file %s skipped", lineNo, kFilterFile);
}

// Parses the open filter file into `table`: the sections whose services meet `mask`, every
// section when `all`.
void ParseFilterFile(FILE* file, int mask, bool all, FilterTable& table) {
  enum class Where { Outside, Invalid, Foreign, Inside };
  Where where = Where::Outside;
  int section = 0;
  int lineNo = 0;
  std::string line;
  bool overlong = false;
  while (ReadLine(file, kFilterLineMax, line, overlong)) {
    ++lineNo;
    if (overlong) {
      TraceSkipped(lineNo);
      continue;
    }
    std::string_view text = TrimBlanks(line);
    if (text.empty() || text.front() == '#') continue;
    if (text.starts_with("Begin:")) {
      section = ParseServices(text.substr(6));
      if (section < 0) {
        where = Where::Invalid;
        TraceSkipped(lineNo);
      } else if (!all && (section & mask) == 0) {
        where = Where::Foreign;
        if (On(TRACE_VERBOSE))
          TraceMesg("line %d skipped [listener %x <-> %x]", lineNo, mask, section);
      } else {
        where = Where::Inside;
      }
      continue;
    }
    std::string_view words[3];
    std::size_t count = 0;
    ForEachWord(text, [&](std::string_view w) {
      if (count < 3) words[count] = w;
      ++count;
    });
    if (SameWord(words[0], "End")) {
      if (where == Where::Outside) TraceSkipped(lineNo);
      where = Where::Outside;
      continue;
    }
    if (where == Where::Foreign) {
      if (On(TRACE_VERBOSE))
        TraceMesg("line %d skipped [listener %x <-> %x]", lineNo, mask, section);
      continue;
    }
    in_addr address{};
    in_addr netmask{};
    if (where == Where::Inside && count == 2 && ParseDotted(words[0], address) &&
        ParseDotted(words[1], netmask)) {
      AddEntry(table, section, netmask, address);
    } else {
      TraceSkipped(lineNo);
    }
  }
}

// Reads the filter file into `table` (sections as ParseFilterFile), first writing the
// default file when `generate` is set, there is no file, own-network admission is on and the
// own address is not 127.0.0.1. `remember` (may be null) receives the state of the file read. Returns 0, or the
// open error (a missing file is traced only as a detail).
int ReadFilterFile(int mask, bool all, bool generate, FilterTable& table, FileState* remember) {
  FilterState& s = State();
  timespec loadTime{};
  clock_gettime(CLOCK_REALTIME, &loadTime);
  UniqueFile file(std::fopen(kFilterFile, "re"));
  if (!file && errno == ENOENT && generate && s.AdmitOwnNetwork && s.OwnKnown &&
      s.Own.s_addr != htonl(INADDR_LOOPBACK)) {
    WriteDefaultFile();
    file.reset(std::fopen(kFilterFile, "re"));
  }
  if (!file) {
    const int err = errno;
    const int rc = SysMapErrorNumber(err);
    if (remember != nullptr) *remember = FileState{};
    if (On(err == ENOENT ? TRACE_VERBOSE : TRACE_ERRORS))
      TraceMesg("can't open file %s for read [%s]", kFilterFile, SysGetErrorMessage(rc));
    return rc;
  }
  struct stat st{};
  if (remember != nullptr) {
    if (fstat(fileno(file.get()), &st) == 0)
      Remember(*remember, st, loadTime);
    else
      *remember = FileState{};
  }
  ParseFilterFile(file.get(), mask, all, table);
  return CL_OK;
}

// Loads the process table for `services` (widened; negative: every section).
int LoadTable(int services) {
  FilterState& s = State();
  LookUpOwnAddress();
  const bool generate = services < 0 || !s.ListenerLoaded;
  if (services < 0)
    s.LoadAll = true;
  else
    s.LoadMask |= services;
  FilterTable table;
  int rc = ReadFilterFile(s.LoadMask, s.LoadAll, generate, table, &s.File);
  if (services >= 0) s.ListenerLoaded = true;
  // A file that exists but cannot be read leaves the table as it was: a passing failure must
  // not shut out peers the file admits.
  if (rc != CL_OK && rc != SysMapErrorNumber(ENOENT) && !s.Table.empty()) return rc;
  s.Table = std::move(table);
  if (services >= 0) AddOwnNetwork(s.Table, s.LoadMask);
  if (s.Table.empty() && On(TRACE_VERBOSE)) TraceMesg("no IP-address filters determined");
  return rc == SysMapErrorNumber(ENOENT) ? CL_OK : rc;
}

// Steps 2 to 5 of the admission: the peers always admitted, the table, and the table again
// after the file has been looked at.
bool Admits(int services, in_addr peer) {
  FilterState& s = State();
  if (!s.ListenerLoaded || (!s.LoadAll && (services & ~s.LoadMask) != 0)) LoadTable(services);
  if (peer.s_addr == htonl(INADDR_LOOPBACK) || (s.OwnKnown && peer.s_addr == s.Own.s_addr))
    return true;
  if (Matches(s.Table, services, peer)) return true;
  struct stat st{};
  if (stat(kFilterFile, &st) == 0) {
    if (HasChanged(s.File, st)) {
      LoadTable(services);
      if (On(TRACE_VERBOSE))
        TraceMesg("IP-address filters reinitialized from %s [%d filters now]", kFilterFile,
                  static_cast<int>(s.Table.size()));
      return Matches(s.Table, services, peer);
    }
    if (On(TRACE_VERBOSE)) TraceMesg("IP-address filter file unchanged");
  } else {
    const int rc = SysGetErrorNumber();
    if (On(TRACE_VERBOSE))
      TraceMesg(s.Table.empty() ? "IP-address filters not reinitialized [%s]"
                                : "IP-address filters unchanged [%s]",
                SysGetErrorMessage(rc));
  }
  AddOwnNetwork(s.Table, services);
  return Matches(s.Table, services, peer);
}

// ---- Import ----

// One line of an import file: "services;address;mask". False for a line to skip.
bool ParseImportLine(std::string_view text, FilterEntry& entry) {
  const std::size_t first = text.find(';');
  if (first == std::string_view::npos) return false;
  const std::size_t second = text.find(';', first + 1);
  if (second == std::string_view::npos) return false;
  const int services = ParseServices(text.substr(0, first));
  if (services <= 0) return false;
  entry.Services = services;
  return ParseDotted(TrimBlanks(text.substr(first + 1, second - first - 1)), entry.Address) &&
         ParseDotted(TrimBlanks(text.substr(second + 1)), entry.Mask);
}

// The file text of `entries`: one section per run of equal services.
std::string SectionsText(const FilterTable& entries) {
  std::string text;
  for (std::size_t i = 0; i < entries.size(); ++i) {
    const FilterEntry& e = entries[i];
    if (i == 0 || e.Services != entries[i - 1].Services) {
      if (i != 0) text += "End\n\n";
      text += "Begin: " + ServiceNames(e.Services) + "\n";
    }
    text += ToDotted(e.Address).Text;
    text += '\t';
    text += ToDotted(e.Mask).Text;
    text += '\n';
  }
  if (!entries.empty()) text += "End\n";
  return text;
}

// Traces the failure of an administration step as an error line (`format` takes the path and
// the result text) and hands the result code back.
int TraceFailure(int rc, const char* format, const char* path) {
  if (On(TRACE_ERRORS)) TraceMesg(format, path, SysGetErrorMessage(rc));
  return rc;
}

// Host names are written into a comment line: control characters (a line break would start
// a line of its own) become '?', and the name is cut to keep the line within the limit.
std::string CommentSafe(const char* host) {
  std::string out(host != nullptr ? host : "");
  if (out.size() > kCommentHostMax) out.resize(kCommentHostMax);
  for (char& c : out)
    if (static_cast<unsigned char>(c) < 32 || c == 127) c = '?';
  return out;
}

}  // namespace

// ---- Loading and asking ----

int InitFilterIP_Address(int services, const char* localAddress, unsigned traceFlags) {
  FilterState& s = State();
  s.TraceFlags = traceFlags;
  if (localAddress != nullptr) {
    sockaddr_in addr{};
    if (GetInetAddress(localAddress, addr) != CL_OK) {
      if (On(TRACE_ERRORS)) TraceMesg("can't determine IP address for %s", localAddress);
      return CL_HOST_LOOKUP;
    }
    s.Own = addr.sin_addr;
    s.OwnKnown = true;
    s.OwnLookedUp = true;
  }
  return LoadTable(services < 0 ? services : Widen(services));
}

int FilterIP_Address(int services, in_addr peer) {
  if (On(TRACE_VERBOSE)) TraceMesg("IP-address filtering for %s", ToDotted(peer).Text);
  if (services == 0) return CL_OK;
  if (Admits(services < 0 ? kAllServices : Widen(services), peer)) return CL_OK;
  if (On(TRACE_ERRORS))
    TraceMesg("IP-address filter for %s [%s]", ToDotted(peer).Text,
              SysGetErrorMessage(CL_REQUEST_REFUSED));
  return CL_REQUEST_REFUSED;
}

// ---- Own network ----

void SetAdmitOwnNetwork(bool admit) { State().AdmitOwnNetwork = admit; }

bool GetAdmitOwnNetwork() { return State().AdmitOwnNetwork; }

// ---- Administration ----

int Adm_GetFilters(const char* path, unsigned traceFlags) {
  FilterState& s = State();
  s.TraceFlags = traceFlags;
  if (path == nullptr) return CL_BAD_ARGUMENT;
  LookUpOwnAddress();
  FilterTable table;
  ReadFilterFile(kAllServices, true, true, table, nullptr);
  if (table.empty()) {
    if (On(TRACE_ERRORS)) TraceMesg("Adm_GetFilters: no filters defined");
    return -1;
  }
  std::string text;
  for (const FilterEntry& e : table) {
    text += ServiceNames(e.Services) + ";" + ToDotted(e.Address).Text + ";" +
            ToDotted(e.Mask).Text + "\n";
  }
  if (s.AdmitOwnNetwork && s.OwnKnown && !Matches(table, kAllServices, s.Own)) {
    text += ServiceNames(kAllServices) + ";" + ToDotted(OwnNetwork()).Text + ";" +
            ToDotted(OwnNetworkMask()).Text + "\n";
    if (On(TRACE_VERBOSE)) TraceMesg("IP address local server %s added", ToDotted(s.Own).Text);
  }
  UniqueFile out(std::fopen(path, "we"));
  if (!out)
    return TraceFailure(SysGetErrorNumber(), "Adm_GetFilters: fopen (%s, write) fails [%s]", path);
  int err = std::fwrite(text.data(), 1, text.size(), out.get()) == text.size() ? 0 : errno;
  if (int e = out.Close(); err == 0) err = e;
  if (err != 0)
    return TraceFailure(SysMapErrorNumber(err), "Adm_GetFilters: write (%s) fails [%s]", path);
  return CL_OK;
}

int Adm_PutFilters(const char* path, unsigned traceFlags) {
  FilterState& s = State();
  s.TraceFlags = traceFlags;
  if (path == nullptr) return CL_BAD_ARGUMENT;
  UniqueFile in(std::fopen(path, "re"));
  if (!in)
    return TraceFailure(SysGetErrorNumber(), "Adm_PutFilters: fopen (%s, read) fails [%s]", path);
  FilterTable entries;
  std::string line;
  bool overlong = false;
  int lineNo = 0;
  while (ReadLine(in.get(), kImportLineMax, line, overlong)) {
    ++lineNo;
    FilterEntry entry;
    std::string_view text = TrimBlanks(line);
    if (!overlong && text.empty()) continue;
    if (overlong || !ParseImportLine(text, entry)) {
      if (On(TRACE_VERBOSE)) TraceMesg("line %d in file %s skipped", lineNo, path);
      continue;
    }
    AddEntry(entries, entry.Services, entry.Mask, entry.Address);
  }
  // A half-read import never replaces the file.
  if (std::ferror(in.get()))
    return TraceFailure(SysGetErrorNumber(), "Adm_PutFilters: read (%s) fails [%s]", path);
  if (entries.empty()) {
    if (unlink(kFilterFile) != 0 && errno != ENOENT) return SysGetErrorNumber();
    return CL_OK;
  }
  char temp[64];
  std::snprintf(temp, sizeof temp, "%lu-%s", static_cast<unsigned long>(getpid()), kFilterFile);
  // A stale file of an earlier process with this id is removed; O_EXCL and O_NOFOLLOW then
  // make sure the new file is a fresh one of this process and no link placed there.
  unlink(temp);
  const char* step = nullptr;
  int rc = WriteWholeFile(temp, O_EXCL | O_NOFOLLOW, SectionsText(entries), step);
  if (rc != CL_OK) {
    return TraceFailure(rc,
                        std::strcmp(step, "fopen") == 0
                            ? "Adm_PutFilters: fopen (%s, write) fails [%s]"
                            : "Adm_PutFilters: write (%s) fails [%s]",
                        temp);
  }
  // rename replaces "enabled.txt" in one step: no reader ever finds it missing or half
  // written.
  if (rename(temp, kFilterFile) != 0) {
    rc = SysGetErrorNumber();
    unlink(temp);
    if (On(TRACE_ERRORS))
      TraceMesg("Adm_PutFilters: rename (%s, %s) fails [%s]", temp, kFilterFile,
                SysGetErrorMessage(rc));
    return rc;
  }
  return CL_OK;
}

int EnableTavPort(const char* host) {
  if (On(TRACE_VERBOSE)) TraceMesg("check if TAV port enabled for %s", host ? host : "<null>");
  sockaddr_in addr{};
  if (GetInetAddress(host, addr) != CL_OK) return CL_HOST_LOOKUP;
  if (Admits(SERVICE_TAV, addr.sin_addr)) return CL_OK;
  const std::string name = CommentSafe(host);
  std::string text = "\n# Automatically generated IP address mask for remote server " + name +
                     "\nBegin: TAV\n" + ToDotted(addr.sin_addr).Text + "\t255.255.255.255\nEnd\n";
  UniqueFd fd(OpenFd(kFilterFile, O_WRONLY | O_APPEND | O_CREAT, 0666));
  int err = 0;
  if (!fd.valid() || !WriteAll(fd.get(), text.data(), text.size())) err = errno;
  if (fd.valid())
    if (int e = fd.Close(); err == 0) err = e;
  if (err == 0) return CL_OK;
  const int rc = SysMapErrorNumber(err);
  if (On(TRACE_ERRORS))
    TraceMesg("failed to add mask for server %s to file %s [%s]", name.c_str(), kFilterFile,
              SysGetErrorMessage(rc));
  return rc;
}

// ---- For tests ----

void IPFilterResetForTest() { State() = FilterState{}; }

}  // namespace tak
