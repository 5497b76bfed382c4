// Both sides are read whole into tables keyed by host, profile and question (a comparison
// needs every row of a question at hand); each table's rows are then indexed by their key.
#include "results/ResultDiff.h"

#include <algorithm>
#include <map>
#include <set>

#include "results/QuestionColumns.h"
#include "results/ResultExport.h"
#include "results/ResultReader.h"

namespace tak {

namespace {

// Everything one source holds for one question: the column names and tags come from its first
// document, and Rows gathers the fields of every document in column order.
struct Side {
  std::vector<std::string> Columns;
  std::string File;  // the first document of the question on this side
  std::string Group, Question, Number;  // of the question, as far as the source tells
  std::vector<std::vector<std::string>> Rows;
};

// One question of one connection: host, profile, question name.
using TableKey = std::tuple<std::string, std::string, std::string>;

// Collects every document of one source into a map of Sides; documents of the same host, profile
// and question are merged into one Side when their column names agree.
class CollectSink : public ResultSink {
 public:
  explicit CollectSink(std::map<TableKey, Side>& tables) : tables_(tables) {}
  bool Begin(const ResultTable& table, std::string& error) override {
    // operator[] creates an empty Side the first time a question is seen.
    Side& side = tables_[{table.Tags.Host, table.Tags.Profile, table.Name()}];
    std::vector<std::string> columns;
    for (std::size_t i = 0; i < table.Columns.size(); ++i)
      columns.push_back(table.Columns[i].Name.empty() ? "f" + std::to_string(i + 1) : table.Columns[i].Name);
    // An empty File marks a Side just created.
    if (side.File.empty()) {
      side.File = table.File;
      side.Columns = columns;
      side.Group = table.Tags.Group;
      side.Question = table.Tags.Question;
      side.Number = table.Tags.Number;
    } else if (side.Columns != columns) {
      error = table.File + ": its columns differ from those of " + side.File;
      return false;
    }
    // Pointers into a std::map stay valid as more questions are inserted, so Row can keep using
    // this Side.
    current_ = &side;
    return true;
  }
  bool Row(const std::vector<std::string>& fields, std::string&) override {
    current_->Rows.push_back(fields);
    return true;
  }
  bool End(std::string&) override { return true; }

 private:
  std::map<TableKey, Side>& tables_;
  Side* current_ = nullptr;
};

// For columns_added and columns_removed, Column holds the joined names and Key, Old and New stay
// empty; Old and New are only set for changed.
struct Change {
  std::string Kind;  // added, removed, changed, columns_added, columns_removed
  TableKey Table;
  std::string Key;   // "col=value, ..."
  std::string Column, Old, New;
};

std::string Joined(const std::vector<std::string>& items) {
  std::string out;
  for (const std::string& s : items) out += (out.empty() ? "" : ", ") + s;
  return out;
}

// Gives the position of the first column with that name, or -1 when there is none.
int Index(const std::vector<std::string>& columns, const std::string& name) {
  const auto it = std::find(columns.begin(), columns.end(), name);
  return it == columns.end() ? -1 : static_cast<int>(it - columns.begin());
}

// Indexes the rows of one side by their key; false on a key that occurs twice.
bool IndexRows(const Side& side, const std::vector<int>& keyIdx, const std::string& question,
               std::map<std::vector<std::string>, const std::vector<std::string>*>& out, std::string& error) {
  for (const auto& row : side.Rows) {
    std::vector<std::string> key;
    for (int i : keyIdx) key.push_back(row[static_cast<std::size_t>(i)]);
    // The map holds pointers into side.Rows, so the Side must not change while the map is used.
    if (!out.emplace(key, &row).second) {
      std::string shown;
      for (const std::string& k : key) shown += (shown.empty() ? "" : ", ") + k;
      error = side.File + ": question " + question + ": the key (" + shown + ") occurs more than once";
      return false;
    }
  }
  return true;
}

std::string KeyText(const std::vector<std::string>& names, const std::vector<std::string>& values) {
  std::string out;
  // names and values run in parallel, e.g. {tabname,nrows} and {T1,4} give "tabname=T1, nrows=4".
  for (std::size_t i = 0; i < names.size(); ++i) out += (i ? ", " : "") + names[i] + "=" + values[i];
  return out;
}

bool CompareTable(const TableKey& key, const Side* oldSide, const Side* newSide, const DiffOptions& given,
                  std::vector<Change>& changes, std::string& error) {
  const std::string& question = std::get<2>(key);
  // A missing side is taken as one with no columns and no rows, so every row of the other side
  // comes out as added or removed.
  static const Side kEmpty;
  const Side& a = oldSide != nullptr ? *oldSide : kEmpty;
  const Side& b = newSide != nullptr ? *newSide : kEmpty;
  // Key and ignored columns not given: those the question's definition names.
  DiffOptions o = given;
  if (!o.Top.empty() && (o.Key.empty() || o.Ignore.empty())) {
    // The new side's group, question and number are used when it exists; only an unreadable named
    // definition is an error.
    const Side& named = newSide != nullptr ? b : a;
    QuestionColumns defaults;
    if (!FindQuestionColumns(o.Top, named.Group, named.Question, named.Number, defaults, error)) return false;
    if (o.Key.empty()) o.Key = defaults.Key;
    if (o.Ignore.empty()) o.Ignore = defaults.Volatile;
  }
  const auto ignored = [&](const std::string& c) {
    return std::find(o.Ignore.begin(), o.Ignore.end(), c) != o.Ignore.end();
  };
  // Columns: those of a side that exists, compared on the common ones.
  std::vector<std::string> common, added, removed;
  // With both sides present, columns only in the old one are removed and columns only in the new
  // one are added, both reported even when ignored; only columns in both and not ignored are
  // compared.
  if (oldSide != nullptr && newSide != nullptr) {
    for (const std::string& c : a.Columns) {
      if (Index(b.Columns, c) < 0) {
        removed.push_back(c);
      } else if (!ignored(c)) {
        common.push_back(c);
      }
    }
    for (const std::string& c : b.Columns) {
      if (Index(a.Columns, c) < 0) added.push_back(c);
    }
  } else {
    // With one side missing, no column changes are reported; its non-ignored columns are used as
    // is.
    for (const std::string& c : (oldSide != nullptr ? a : b).Columns) {
      if (!ignored(c)) common.push_back(c);
    }
  }
  if (!added.empty()) changes.push_back({"columns_added", key, "", Joined(added), "", ""});
  if (!removed.empty()) changes.push_back({"columns_removed", key, "", Joined(removed), "", ""});
  // Without a key, every compared column is part of the key, so a changed value shows as one
  // removed and one added row, never as "changed".
  std::vector<std::string> keyCols = o.Key.empty() ? common : o.Key;
  for (const std::string& k : keyCols) {
    // A key column must be compared on both sides: one that is missing from a side or ignored
    // fails the whole diff.
    if (Index(common, k) < 0) {
      error = (newSide != nullptr ? b.File : a.File) + ": question " + question + ": no key column " + k +
              " on both sides";
      return false;
    }
  }
  // Positions are looked up per side because the two sides may order their columns differently.
  std::vector<int> keyA, keyB;
  for (const std::string& k : keyCols) {
    keyA.push_back(Index(a.Columns, k));
    keyB.push_back(Index(b.Columns, k));
  }
  std::map<std::vector<std::string>, const std::vector<std::string>*> rowsA, rowsB;
  if (!IndexRows(a, keyA, question, rowsA, error) || !IndexRows(b, keyB, question, rowsB, error)) return false;
  // Map order makes the report list rows sorted by key values.
  for (const auto& [k, row] : rowsA) {
    if (rowsB.count(k) == 0) changes.push_back({"removed", key, KeyText(keyCols, k), "", "", ""});
  }
  for (const auto& [k, row] : rowsB) {
    const auto it = rowsA.find(k);
    if (it == rowsA.end()) {
      changes.push_back({"added", key, KeyText(keyCols, k), "", "", ""});
      continue;
    }
    // Values are compared by column name, not position; key columns are skipped because they match
    // by construction.
    for (const std::string& c : common) {
      if (std::find(keyCols.begin(), keyCols.end(), c) != keyCols.end()) continue;
      const std::string& before = (*it->second)[static_cast<std::size_t>(Index(a.Columns, c))];
      const std::string& after = (*row)[static_cast<std::size_t>(Index(b.Columns, c))];
      if (before != after) changes.push_back({"changed", key, KeyText(keyCols, k), c, before, after});
    }
  }
  return true;
}

void Report(const std::vector<Change>& changes, DiffFormat format, std::string& out) {
  // The CSV header is written even when there are no changes.
  if (format == DiffFormat::Csv) out += "change,host,profile,question,key,column,old,new\r\n";
  for (const Change& c : changes) {
    const auto& [host, profile, question] = c.Table;
    // fields and kNames list the same eight entries in the same order.
    const std::string fields[] = {c.Kind, host, profile, question, c.Key, c.Column, c.Old, c.New};
    static const char* const kNames[] = {"change", "host", "profile", "question", "key", "column", "old", "new"};
    if (format == DiffFormat::Csv) {
      for (std::size_t i = 0; i < 8; ++i) {
        if (i > 0) out.push_back(',');
        AppendCsvField(out, fields[i]);
      }
      out += "\r\n";
    } else if (format == DiffFormat::Jsonl) {
      out.push_back('{');
      for (std::size_t i = 0; i < 8; ++i) {
        if (i > 0) out.push_back(',');
        AppendJsonString(out, kNames[i]);
        out.push_back(':');
        AppendJsonString(out, fields[i]);
      }
      out += "}\n";
    } else {
      std::string where = host + "/" + profile + "/" + question;
      if (c.Kind == "columns_added" || c.Kind == "columns_removed") {
        out += (c.Kind == "columns_added" ? "columns added    " : "columns removed  ") + where + ": " + c.Column + "\n";
      } else if (c.Kind == "changed") {
        std::string old, now;
        // Old and new values are quoted and escaped, so empty values and surrounding spaces stay
        // visible.
        AppendJsonString(old, c.Old);
        AppendJsonString(now, c.New);
        out += "changed  " + where + "  [" + c.Key + "]  " + c.Column + ": " + old + " -> " + now + "\n";
      } else {
        // The padding aligns the location after "added", "removed" and "changed".
        out += (c.Kind == "added" ? "added    " : "removed  ") + where + "  [" + c.Key + "]\n";
      }
    }
  }
}

}  // namespace

int DiffResults(const std::string& oldSource, const std::string& newSource, const DiffOptions& options,
                std::string& report, std::string& error) {
  report.clear();
  std::map<TableKey, Side> before, after;
  CollectSink a(before), b(after);
  // Both sources are read in full before anything is compared; a failure on either side returns
  // kDiffError.
  if (!ReadResultSource(oldSource, ResultKind::Data, a, error) ||
      !ReadResultSource(newSource, ResultKind::Data, b, error))
    return kDiffError;
  // The union of keys, in host, profile and question order, includes questions that only one side
  // has.
  std::set<TableKey> keys;
  for (const auto& [k, v] : before) keys.insert(k);
  for (const auto& [k, v] : after) keys.insert(k);
  std::vector<Change> changes;
  for (const TableKey& k : keys) {
    const auto ia = before.find(k);
    const auto ib = after.find(k);
    if (!CompareTable(k, ia != before.end() ? &ia->second : nullptr, ib != after.end() ? &ib->second : nullptr,
                      options, changes, error))
      return kDiffError;
  }
  Report(changes, options.Format, report);
  // Column changes count as differences just as row changes do.
  return changes.empty() ? kDiffSame : kDiffFound;
}

}  // namespace tak
