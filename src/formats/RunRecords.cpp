// The records of a question run and the execute-results message.
#include "formats/RunRecords.h"

#include <cstdlib>
#include <vector>

namespace tak {

// ---- Execute results ----

void InitExecuteResults(ExecuteResults& results) { results = ExecuteResults{}; }

bool ConvertExecuteResultsIntoMessage(const ExecuteResults& results, std::string& out, TAVError& err) {
  InitTAVError(err);
  // Status is turned into text first so that all six fields can be joined alike. A fresh record,
  // with every text empty and Status -1, gives five 0x01 bytes and then "-1".
  const std::string status = std::to_string(results.Status);
  const std::string_view fields[] = {results.StartTime,  results.EndTime,    results.OutXmlFile,
                                     results.BinRefFile, results.LogXmlFile, status};
  out.clear();
  for (std::size_t i = 0; i < std::size(fields); ++i) {
    if (i > 0) out.push_back(kExecResultsSep);
    out.append(fields[i]);
  }
  return true;
}

bool ConvertMessageIntoExecuteResults(std::string_view message, ExecuteResults& results) {
  InitExecuteResults(results);
  const std::size_t nul = message.find('\0');
  // A message sent with its terminating NUL would otherwise leave that byte in the sixth field.
  // Cutting there keeps Status clean.
  if (nul != std::string_view::npos) message = message.substr(0, nul);
  std::vector<std::string_view> fields;
  ForEachField(kExecResultsSep, message, [&](std::string_view field) { fields.push_back(field); });
  if (fields.size() != 6) return false;
  results.StartTime.assign(fields[0]);
  results.EndTime.assign(fields[1]);
  results.OutXmlFile.assign(fields[2]);
  results.BinRefFile.assign(fields[3]);
  results.LogXmlFile.assign(fields[4]);
  // atoi yields 0 for text that is not a number, so a malformed Status reads as 0 and not as -1.
  results.Status = std::atoi(std::string(fields[5]).c_str());
  return true;
}

}  // namespace tak
