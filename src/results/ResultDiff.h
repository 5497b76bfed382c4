// Comparing the results of two sources of the same questions: rows are matched per host,
// profile and question on key columns and reported as added, removed or changed (with the
// changed columns' old and new values); columns that only one side has are reported and the
// common ones compared. Single-threaded.
#pragma once

#include <string>
#include <vector>

namespace tak {

enum class DiffFormat { Text, Csv, Jsonl };

struct DiffOptions {
  std::vector<std::string> Key;     // key columns; empty: the definition's, else every compared column
  std::vector<std::string> Ignore;  // columns left out of the comparison; empty: the definition's
  // A top tree whose installed question definitions give a question's key and volatile
  // columns (q_key, q_volatile, see QuestionColumns.h) where Key or Ignore is empty; "" for none.
  std::string Top;
  DiffFormat Format = DiffFormat::Text;
};

// Exit statuses of a comparison.
inline constexpr int kDiffSame = 0;
inline constexpr int kDiffError = 1;
inline constexpr int kDiffFound = 3;

// Compares the data rows of `oldSource` and `newSource`; the report goes to `report`.
// Returns kDiffSame, kDiffFound, or kDiffError with `error` naming the file or the question
// and key (a key that occurs twice on one side, a key column a question lacks).
int DiffResults(const std::string& oldSource, const std::string& newSource, const DiffOptions& options,
                std::string& report, std::string& error);

}  // namespace tak
