// The manifest of a run directory: reading the hosts' tav-run/1 summaries and
// unreachable.json, merging their records, writing and reading tak-run-manifest/1.
#include "results/RunManifest.h"

#include <fcntl.h>
#include <sys/stat.h>
#include <unistd.h>

#include <algorithm>
#include <cerrno>
#include <cmath>
#include <cstdio>
#include <cstdlib>
#include <cstring>
#include <ctime>
#include <filesystem>
#include <map>
#include <memory>
#include <tuple>
#include <utility>

#include "base/Handles.h"
#include "results/ResultExport.h"

namespace tak {

namespace fs = std::filesystem;

namespace {

// ---- A small JSON reader ----

// A parsed JSON value. Objects keep their members in document order.
struct Json {
  // Type selects which of the value fields below is meaningful; a default-constructed Json is
  // Null, which is also what a missing member or a literal null parses to.
  enum Kind { Null, Bool, Number, String, Array, Object } Type = Null;
  bool Truth = false;
  double Value = 0;
  std::string Text;
  std::vector<Json> Items;
  std::vector<std::pair<std::string, Json>> Members;

  // The member `name` of an object; a null value when there is none.
  const Json& operator[](const std::string& name) const {
    // One shared Null is returned for every missing member, so lookups can be chained
    // (doc["a"]["b"].Str()) on absent or non-object values and end in "" or 0. Duplicate keys are
    // all kept in Members, and the first one wins here.
    static const Json none;
    for (const auto& m : Members)
      if (m.first == name) return m.second;
    return none;
  }
  // Str and Int give "" and 0 for any other type, which is why the readers below can take missing
  // or mistyped fields without checking them first.
  std::string Str() const { return Type == String ? Text : std::string(); }
  int Int() const { return Type == Number ? static_cast<int>(Value) : 0; }
};

// Recursive-descent parser over a borrowed string. t_ is a reference, so the text must outlive the
// parser, as it does for the temporary made in ReadJsonDocument.
class JsonParser {
 public:
  explicit JsonParser(const std::string& text) : t_(text) {}
  // Parses the whole text; false with `error` (the offset) on malformed input.
  bool Parse(Json& out, std::string& error) {
    // Only whitespace may follow the top-level value. On failure the reported offset is wherever
    // i_ stopped, which can be past the offending character.
    if (!ParseValue(out, 0) || (SkipSpace(), i_ != t_.size())) {
      error = "malformed JSON near offset " + std::to_string(i_);
      return false;
    }
    return true;
  }

 private:
  void SkipSpace() {
    while (i_ < t_.size() && (t_[i_] == ' ' || t_[i_] == '\t' || t_[i_] == '\n' || t_[i_] == '\r')) ++i_;
  }
  bool Literal(const char* word) {
    const std::size_t n = std::strlen(word);
    // compare with a count that runs past the end compares the shorter tail, so a truncated "tru"
    // at the end of the text simply fails to match.
    if (t_.compare(i_, n, word) != 0) return false;
    i_ += n;
    return true;
  }
  // Standard UTF-8 encoding by code point range. For example, 0xE9 gives 0xC3 (0xC0 | 3) then 0xA9
  // (0x80 | 0x29).
  static void AppendUtf8(std::string& out, unsigned cp) {
    if (cp < 0x80) {
      out.push_back(static_cast<char>(cp));
    } else if (cp < 0x800) {
      out.push_back(static_cast<char>(0xC0 | (cp >> 6)));
      out.push_back(static_cast<char>(0x80 | (cp & 0x3F)));
    } else if (cp < 0x10000) {
      out.push_back(static_cast<char>(0xE0 | (cp >> 12)));
      out.push_back(static_cast<char>(0x80 | ((cp >> 6) & 0x3F)));
      out.push_back(static_cast<char>(0x80 | (cp & 0x3F)));
    } else {
      out.push_back(static_cast<char>(0xF0 | (cp >> 18)));
      out.push_back(static_cast<char>(0x80 | ((cp >> 12) & 0x3F)));
      out.push_back(static_cast<char>(0x80 | ((cp >> 6) & 0x3F)));
      out.push_back(static_cast<char>(0x80 | (cp & 0x3F)));
    }
  }
  bool Hex4(unsigned& cp) {
    // Needs four characters left. It consumes characters as it goes, which does not matter because
    // any failure aborts the whole parse.
    if (i_ + 4 > t_.size()) return false;
    cp = 0;
    for (int k = 0; k < 4; ++k) {
      const char c = t_[i_++];
      cp <<= 4;
      if (c >= '0' && c <= '9') cp |= static_cast<unsigned>(c - '0');
      else if (c >= 'a' && c <= 'f') cp |= static_cast<unsigned>(c - 'a' + 10);
      else if (c >= 'A' && c <= 'F') cp |= static_cast<unsigned>(c - 'A' + 10);
      else return false;
    }
    return true;
  }
  bool ParseString(std::string& out) {
    if (i_ >= t_.size() || t_[i_] != '"') return false;
    ++i_;
    while (i_ < t_.size()) {
      const char c = t_[i_++];
      if (c == '"') return true;
      // Raw control bytes inside a string are rejected as JSON requires. Bytes of 0x80 and above
      // are copied through unchanged, with no UTF-8 check.
      if (static_cast<unsigned char>(c) < 0x20) return false;
      if (c != '\\') {
        out.push_back(c);
        continue;
      }
      if (i_ >= t_.size()) return false;
      const char e = t_[i_++];
      switch (e) {
        case '"': case '\\': case '/': out.push_back(e); break;
        case 'b': out.push_back('\b'); break;
        case 'f': out.push_back('\f'); break;
        case 'n': out.push_back('\n'); break;
        case 'r': out.push_back('\r'); break;
        case 't': out.push_back('\t'); break;
        case 'u': {
          unsigned cp = 0;
          if (!Hex4(cp)) return false;
          if (cp >= 0xD800 && cp < 0xDC00 && t_.compare(i_, 2, "\\u") == 0) {
            i_ += 2;
            unsigned low = 0;
            if (!Hex4(low) || low < 0xDC00 || low > 0xDFFF) return false;
            cp = 0x10000 + ((cp - 0xD800) << 10) + (low - 0xDC00);
          }
          AppendUtf8(out, cp);
          break;
        }
        default: return false;
      }
    }
    return false;
  }
  bool ParseValue(Json& v, int depth) {
    // Caps nesting at 64 levels so deeply nested input cannot exhaust the stack through the
    // recursion.
    if (depth > 64) return false;
    SkipSpace();
    if (i_ >= t_.size()) return false;
    const char c = t_[i_];
    if (c == '{') {
      v.Type = Json::Object;
      ++i_;
      SkipSpace();
      if (i_ < t_.size() && t_[i_] == '}') return ++i_, true;
      for (;;) {
        SkipSpace();
        std::pair<std::string, Json> m;
        // Keys must be strings. After a comma the next member is required, so a trailing comma as
        // in {"a":1,} fails here on the '}'.
        if (!ParseString(m.first)) return false;
        SkipSpace();
        if (i_ >= t_.size() || t_[i_++] != ':') return false;
        if (!ParseValue(m.second, depth + 1)) return false;
        v.Members.push_back(std::move(m));
        SkipSpace();
        if (i_ < t_.size() && t_[i_] == ',') { ++i_; continue; }
        if (i_ < t_.size() && t_[i_] == '}') return ++i_, true;
        return false;
      }
    }
    if (c == '[') {
      v.Type = Json::Array;
      ++i_;
      SkipSpace();
      if (i_ < t_.size() && t_[i_] == ']') return ++i_, true;
      for (;;) {
        Json item;
        // A trailing comma in an array reaches ParseValue on ']', which falls through to the
        // number branch and fails.
        if (!ParseValue(item, depth + 1)) return false;
        v.Items.push_back(std::move(item));
        SkipSpace();
        if (i_ < t_.size() && t_[i_] == ',') { ++i_; continue; }
        if (i_ < t_.size() && t_[i_] == ']') return ++i_, true;
        return false;
      }
    }
    if (c == '"') {
      v.Type = Json::String;
      return ParseString(v.Text);
    }
    if (Literal("true")) { v.Type = Json::Bool; v.Truth = true; return true; }
    if (Literal("false")) { v.Type = Json::Bool; return true; }
    if (Literal("null")) return true;
    const char* begin = t_.c_str() + i_;
    char* end = nullptr;
    v.Value = std::strtod(begin, &end);
    // strtod alone would also accept "+1", ".5", "inf" or "nan". Requiring the first character to
    // be '-' or a digit keeps only JSON-shaped numbers.
    if (end == begin || (c != '-' && (c < '0' || c > '9'))) return false;
    v.Type = Json::Number;
    i_ += static_cast<std::size_t>(end - begin);
    return true;
  }

  const std::string& t_;
  std::size_t i_ = 0;
};

bool ReadJsonDocument(const std::string& path, Json& out, std::string& error) {
  std::string text;
  UniqueFd fd(OpenFd(path.c_str(), O_RDONLY | O_CLOEXEC));
  // Both an open failure and a read failure are reported with the current errno after the path.
  if (!fd.valid() || !ReadAll(fd.get(), text)) {
    error = path + ": " + std::strerror(errno);
    return false;
  }
  std::string why;
  if (!JsonParser(text).Parse(out, why)) {
    error = path + ": " + why;
    return false;
  }
  return true;
}

// ---- Merging ----

std::string IsoUtcNow() {
  const std::time_t now = std::time(nullptr);
  std::tm utc{};
  ::gmtime_r(&now, &utc);
  char text[32];
  // strftime output is 20 characters, such as YYYY-MM-DDTHH:MM:SSZ in UTC with whole seconds,
  // which fits the 32-byte buffer.
  std::strftime(text, sizeof text, "%Y-%m-%dT%H:%M:%SZ", &utc);
  return text;
}

// Wildcard records stand for every pair of a profile, or of every profile. They come from unopened
// connections and unreachable hosts.
bool IsWildcard(const ManifestRecord& r) { return r.Profile == "*" || r.Question == "*"; }

// The summaries of a host directory in attempt order: summary.1.json, summary.2.json, ...,
// then summary.json as the attempt after the highest numbered one.
std::vector<std::pair<int, fs::path>> HostSummaries(const fs::path& dir) {
  std::vector<std::pair<int, fs::path>> out;
  std::error_code ec;
  for (const auto& entry : fs::directory_iterator(dir, ec)) {
    const std::string name = entry.path().filename().string();
    // "summary." (8) plus ".json" (5) is 13 characters, so at least one character must sit between
    // them. For "summary.12.json", digits is "12". A failed directory listing leaves ec set and
    // yields no entries.
    if (name.size() <= 13 || name.rfind("summary.", 0) != 0 || name.substr(name.size() - 5) != ".json") continue;
    const std::string digits = name.substr(8, name.size() - 13);
    // At most six digits, so atoi cannot overflow.
    if (digits.empty() || digits.find_first_not_of("0123456789") != std::string::npos || digits.size() > 6) continue;
    out.emplace_back(std::atoi(digits.c_str()), entry.path());
  }
  std::sort(out.begin(), out.end());
  // Plain summary.json is the latest attempt. With summary.1.json and summary.2.json it becomes
  // attempt 3; on its own it is attempt 1.
  if (fs::is_regular_file(dir / "summary.json", ec)) out.emplace_back(out.empty() ? 1 : out.back().first + 1, dir / "summary.json");
  return out;
}

using PairKey = std::tuple<std::string, std::string, std::string>;  // profile, group, question

// Puts `r` into `records` unless an answered record of its pair is there.
void Offer(std::map<PairKey, ManifestRecord>& records, ManifestRecord r) {
  // The key leaves out QuestionNumber, so one record is kept per (profile, group, question).
  const PairKey key{r.Profile, r.Group, r.Question};
  const auto it = records.find(key);
  // Attempts are offered oldest first, so a later record replaces an earlier one unless the
  // earlier one was answered. Failed then answered ends answered, and answered then failed stays
  // answered.
  if (it != records.end() && it->second.Status == "answered") return;
  records[key] = std::move(r);
}

// Merges the attempts of one host into `records`; false on an unreadable summary.
bool MergeHost(const fs::path& dir, ManifestHost& host, std::vector<ManifestRecord>& out, std::string& error) {
  std::map<PairKey, ManifestRecord> records;
  const auto summaries = HostSummaries(dir);
  // Attempts counts summary files. A host is reachable when it left at least one summary.
  host.Attempts = static_cast<int>(summaries.size());
  host.Reachable = !summaries.empty();
  for (const auto& [attempt, path] : summaries) {
    Json doc;
    if (!ReadJsonDocument(path.string(), doc, error)) return false;
    if (doc.Type != Json::Object || doc["results"].Type != Json::Array) {
      error = path.string() + ": not a tav-run/1 document (no results)";
      return false;
    }
    // Only the last path component of the summary's "output" is kept; for example, "x/y/out3"
    // becomes "out3".
    const std::string output = fs::path(doc["output"].Str()).filename().string();
    std::vector<std::tuple<std::string, std::string, std::string>> asked;  // group, question, number
    for (const Json& r : doc["results"].Items) {
      ManifestRecord m;
      m.Host = host.Host;
      m.Profile = r["profile"].Str();
      m.Group = r["group"].Str();
      m.Question = r["question"].Str();
      m.QuestionNumber = r["question_number"].Str();
      m.Status = r["status"].Str();
      m.ErrorNumber = r["error_number"].Int();
      m.ErrorText = r["error_text"].Str();
      m.Start = r["start"].Str();
      m.End = r["end"].Str();
      m.Seconds = r["seconds"].Type == Json::Number ? r["seconds"].Value : 0;
      m.DataOut = r["data_out"].Str();
      m.DataLog = r["data_log"].Str();
      m.Output = output;
      m.Attempt = attempt;
      const std::tuple<std::string, std::string, std::string> q{m.Group, m.Question, m.QuestionNumber};
      // asked holds each distinct (group, question, number) of this attempt once, in first-seen
      // order, across all profiles.
      if (std::find(asked.begin(), asked.end(), q) == asked.end()) asked.push_back(q);
      Offer(records, std::move(m));
    }
    // A profile whose connection was not opened has no results: its pairs are the questions
    // this attempt asked ("*" when it asked none on any connection).
    for (const Json& c : doc["connections"].Items) {
      // A missing or non-boolean "opened" reads as false, so such a connection is treated as not
      // opened.
      if (c["opened"].Truth) continue;
      ManifestRecord m;
      m.Host = host.Host;
      m.Profile = c["profile"].Str();
      m.Status = "connection_failed";
      m.ErrorNumber = c["error_number"].Int();
      m.ErrorText = c["error_text"].Str();
      m.Output = output;
      m.Attempt = attempt;
      if (asked.empty()) {
        m.Group = m.Question = "*";
        // The connection failure is offered once per pair asked in this attempt. Within the same
        // attempt it replaces a non-answered result record for that pair.
        Offer(records, m);
      }
      for (const auto& [group, question, number] : asked) {
        m.Group = group;
        m.Question = question;
        m.QuestionNumber = number;
        Offer(records, m);
      }
    }
  }
  // A wildcard record gives way to the records a later attempt made for its profile.
  for (auto it = records.begin(); it != records.end();) {
    const ManifestRecord& w = it->second;
    // A wildcard is dropped when any non-wildcard record has a higher attempt for the same
    // profile, or for any profile when the wildcard's profile is "*". For example, (P,*,*) from
    // attempt 1 goes when attempt 2 recorded (P,g,q).
    const bool replaced = IsWildcard(w) && std::any_of(records.begin(), records.end(), [&](const auto& other) {
      return !IsWildcard(other.second) && other.second.Attempt > w.Attempt &&
             (w.Profile == "*" || other.second.Profile == w.Profile);
    });
    // map::erase returns the next iterator. w is used only in the lambda before the erase.
    it = replaced ? records.erase(it) : std::next(it);
  }
  std::error_code ec;
  // unreachable.json is consulted only when the host left no summaries. Its records are offered
  // after the wildcard pass, so they are never dropped there.
  if (summaries.empty() && fs::is_regular_file(dir / "unreachable.json", ec)) {
    Json doc;
    if (!ReadJsonDocument((dir / "unreachable.json").string(), doc, error)) return false;
    host.Error = doc["error"].Str();
    host.Time = doc["time"].Str();
    ManifestRecord m;
    m.Host = host.Host;
    m.Status = "unreachable";
    m.ErrorText = host.Error;
    // The group is taken only when it is a JSON string; anything else, including absence, becomes
    // "*".
    m.Group = doc["group"].Type == Json::String ? doc["group"].Str() : "*";
    m.Question = "*";
    // The profiles asked, when the request named them.
    std::vector<std::string> profiles;
    for (const Json& p : doc["profiles"].Items)
      if (p.Type == Json::String) profiles.push_back(p.Text);
    if (profiles.empty()) profiles.push_back("*");
    for (const std::string& p : profiles) {
      m.Profile = p;
      Offer(records, m);
    }
  }
  // Records leave sorted by (profile, group, question) because of the map. Nothing is appended on
  // any earlier failure.
  for (auto& [key, r] : records) out.push_back(std::move(r));
  return true;
}

// ---- Writing ----

void Field(std::string& out, const char* name, const std::string& value, bool first = false) {
  if (!first) out += ", ";
  AppendJsonString(out, name);
  out += ": ";
  AppendJsonString(out, value);
}

// Always writes a leading ", ", so this overload is only for members after the first.
void Field(std::string& out, const char* name, long value) {
  out += ", ";
  AppendJsonString(out, name);
  out += ": " + std::to_string(value);
}

}  // namespace

// statusIndex must be below kManifestStatusCount, since it indexes kManifestStatuses directly.
int RunManifest::Count(int statusIndex) const {
  int n = 0;
  for (const ManifestRecord& r : Records)
    if (r.Status == kManifestStatuses[statusIndex]) ++n;
  return n;
}

bool RunManifest::Complete() const {
  // A manifest with no records is never complete.
  return !Records.empty() &&
         std::all_of(Records.begin(), Records.end(), [](const ManifestRecord& r) { return r.Status == "answered"; });
}

bool BuildRunManifest(const std::string& runDir, RunManifest& manifest, std::string& error) {
  // The manifest is reset first. On a later failure it keeps the hosts merged before the failing
  // one.
  manifest = RunManifest();
  std::error_code ec;
  const fs::path dir = fs::absolute(runDir, ec);
  if (!fs::is_directory(dir, ec)) {
    error = runDir + ": not a directory";
    return false;
  }
  manifest.RunId = dir.filename().string();
  // With a trailing slash the path's filename is empty, so the parent is used instead. For
  // example, "runs/r7/" gives "r7".
  if (manifest.RunId.empty()) manifest.RunId = dir.parent_path().filename().string();
  manifest.Updated = IsoUtcNow();
  std::vector<std::string> hosts;
  for (const auto& entry : fs::directory_iterator(dir, ec)) {
    if (!entry.is_directory()) continue;
    const fs::path p = entry.path();
    // Only subdirectories that hold unreachable.json or at least one summary count as hosts; other
    // directories are ignored.
    if (fs::exists(p / "unreachable.json") || !HostSummaries(p).empty()) hosts.push_back(p.filename().string());
  }
  if (ec) {
    error = runDir + ": " + ec.message();
    return false;
  }
  // Hosts are sorted by name, so hosts and records come out in a fixed order regardless of
  // directory listing order.
  std::sort(hosts.begin(), hosts.end());
  for (const std::string& name : hosts) {
    ManifestHost host;
    host.Host = name;
    if (!MergeHost(dir / name, host, manifest.Records, error)) return false;
    manifest.Hosts.push_back(std::move(host));
  }
  return true;
}

std::string RunManifestJson(const RunManifest& m) {
  std::string out = "{";
  Field(out, "format", "tak-run-manifest/1", true);
  Field(out, "run_id", m.RunId);
  Field(out, "updated", m.Updated);
  out += ",\n \"hosts\": [";
  for (std::size_t i = 0; i < m.Hosts.size(); ++i) {
    const ManifestHost& h = m.Hosts[i];
    out += i == 0 ? "\n  {" : ",\n  {";
    Field(out, "host", h.Host, true);
    // reachable is written as a bare JSON boolean, since Field only writes strings and numbers.
    // host.Time is not written; ReadRunManifest takes it again from unreachable.json.
    out += std::string(", \"reachable\": ") + (h.Reachable ? "true" : "false");
    Field(out, "error", h.Error);
    Field(out, "attempts", h.Attempts);
    out += "}";
  }
  out += "],\n \"records\": [";
  for (std::size_t i = 0; i < m.Records.size(); ++i) {
    const ManifestRecord& r = m.Records[i];
    out += i == 0 ? "\n  {" : ",\n  {";
    Field(out, "host", r.Host, true);
    Field(out, "profile", r.Profile);
    Field(out, "group", r.Group);
    Field(out, "question", r.Question);
    Field(out, "question_number", r.QuestionNumber);
    Field(out, "status", r.Status);
    Field(out, "error_number", r.ErrorNumber);
    Field(out, "error_text", r.ErrorText);
    Field(out, "start", r.Start);
    Field(out, "end", r.End);
    char seconds[32];
    // JSON has no infinity or NaN, so a non-finite duration is written as 0. Three decimals keep
    // millisecond precision.
    std::snprintf(seconds, sizeof seconds, "%.3f", std::isfinite(r.Seconds) ? r.Seconds : 0.0);
    out += std::string(", \"seconds\": ") + seconds;
    Field(out, "data_out", r.DataOut);
    Field(out, "data_log", r.DataLog);
    Field(out, "output", r.Output);
    Field(out, "attempt", r.Attempt);
    out += "}";
  }
  out += "],\n \"counts\": {";
  // One count per known status, in the order of kManifestStatuses, each computed by Count.
  for (int i = 0; i < kManifestStatusCount; ++i) {
    if (i > 0) out += ", ";
    AppendJsonString(out, kManifestStatuses[i]);
    out += ": " + std::to_string(m.Count(i));
  }
  out += "}}\n";
  return out;
}

bool WriteRunManifest(const std::string& runDir, const RunManifest& manifest, std::string& error) {
  const std::string final = runDir + "/manifest.json";
  // The temporary sits next to manifest.json so that rename replaces it in one step and readers
  // see either the old file or the complete new one.
  std::string part = final + ".part-XXXXXX";
  UniqueFd fd(::mkstemp(part.data()));
  if (!fd.valid()) {
    error = final + ": mkstemp: " + std::strerror(errno);
    return false;
  }
  const std::string text = RunManifestJson(manifest);
  ::fchmod(fd.get(), 0644);
  // fsync comes before rename so the new name never points at data not yet on disk. The steps stop
  // at the first failure, and the temporary is unlinked.
  if (!WriteAll(fd.get(), text.data(), text.size()) || ::fsync(fd.get()) != 0 || fd.Close() != 0 ||
      ::rename(part.c_str(), final.c_str()) != 0) {
    error = final + ": " + std::strerror(errno);
    ::unlink(part.c_str());
    return false;
  }
  return true;
}

bool ReadRunManifest(const std::string& runDir, RunManifest& m, std::string& error) {
  m = RunManifest();
  const std::string path = runDir + "/manifest.json";
  Json doc;
  if (!ReadJsonDocument(path, doc, error)) return false;
  // A missing or non-string "format" also fails this check.
  if (doc["format"].Str() != "tak-run-manifest/1") {
    error = path + ": not a tak-run-manifest/1 document";
    return false;
  }
  m.RunId = doc["run_id"].Str();
  m.Updated = doc["updated"].Str();
  for (const Json& h : doc["hosts"].Items) {
    ManifestHost host;
    host.Host = h["host"].Str();
    host.Reachable = h["reachable"].Truth;
    host.Error = h["error"].Str();
    host.Attempts = h["attempts"].Int();
    // The time a host was given up on is only in its unreachable.json (a plain directory name
    // of the run; anything else is not looked up).
    const bool plainName = !host.Host.empty() && host.Host.find('/') == std::string::npos &&
                           host.Host != "." && host.Host != "..";
    std::error_code ec;
    const std::string unreachable = runDir + "/" + host.Host + "/unreachable.json";
    if (!host.Reachable && plainName && fs::is_regular_file(unreachable, ec)) {
      Json u;
      if (!ReadJsonDocument(unreachable, u, error)) return false;
      host.Time = u["time"].Str();
      const std::string why = u["error"].Str();
      // A differing reason is appended to the stored one. For example, "timeout" and "refused"
      // give "timeout: refused"; an equal or empty reason changes nothing.
      if (!why.empty() && why != host.Error) host.Error = host.Error.empty() ? why : host.Error + ": " + why;
    }
    m.Hosts.push_back(std::move(host));
  }
  // Records are taken as written, with no merging through Offer.
  for (const Json& r : doc["records"].Items) {
    ManifestRecord x;
    x.Host = r["host"].Str();
    x.Profile = r["profile"].Str();
    x.Group = r["group"].Str();
    x.Question = r["question"].Str();
    x.QuestionNumber = r["question_number"].Str();
    x.Status = r["status"].Str();
    x.ErrorNumber = r["error_number"].Int();
    x.ErrorText = r["error_text"].Str();
    x.Start = r["start"].Str();
    x.End = r["end"].Str();
    x.Seconds = r["seconds"].Type == Json::Number ? r["seconds"].Value : 0;
    x.DataOut = r["data_out"].Str();
    x.DataLog = r["data_log"].Str();
    x.Output = r["output"].Str();
    x.Attempt = r["attempt"].Int();
    m.Records.push_back(std::move(x));
  }
  return true;
}

std::vector<PendingPair> PendingPairsOfHost(const RunManifest& manifest, const std::string& host) {
  std::vector<PendingPair> out;
  bool any = false;
  for (const ManifestRecord& r : manifest.Records) {
    if (r.Host != host) continue;
    any = true;
    if (r.Status != "answered") out.push_back({r.Profile, r.Group, r.Question});
  }
  // A host with no records at all is pending as a whole (*,*,*). An empty result means every
  // record of the host was answered. Wildcard records are returned with their "*" fields as they
  // are.
  if (!any) out.push_back({"*", "*", "*"});
  return out;
}

}  // namespace tak
