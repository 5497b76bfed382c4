// The key and volatile columns a question definition names for comparisons: the optional
// attributes q_key and q_volatile of its root element <question>, each a comma-separated list
// of column names of the question's data document, e.g.
//   <question q_key="tabname" q_volatile="nrows,npused">
// `tav diff` uses them when --key or --ignore is not given. Definitions are found among the
// installed groups of a top tree (TOP/Groups/GROUP/QUESTION, scrambled or plain).
// Single-threaded.
#pragma once

#include <string>
#include <vector>

namespace tak {

struct QuestionColumns {
  std::vector<std::string> Key;       // q_key, empty when the definition names none
  std::vector<std::string> Volatile;  // q_volatile, empty when the definition names none
  std::string Definition;             // the file they were read from, "" when none was found
};

// The names of a comma-separated list, blanks around them removed, empty names dropped.
std::vector<std::string> ColumnList(const std::string& text);

// Reads q_key and q_volatile of the definition `file`. False with `error` naming the file when
// it cannot be read or is not a question definition.
bool ReadQuestionColumns(const std::string& file, QuestionColumns& out, std::string& error);

// Finds the definition of a question in the top tree `top` and reads its columns: by group
// and question file name when both are known (a run summary names them), else the first
// definition in group and file name order whose q_data q_nr is `number` (files that are no
// definition are passed over). No definition found is no error: `out` stays empty. False
// with `error` when the definition named by group and question cannot be read.
bool FindQuestionColumns(const std::string& top, const std::string& group, const std::string& question,
                         const std::string& number, QuestionColumns& out, std::string& error);

}  // namespace tak
