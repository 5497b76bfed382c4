// The report of a fleet run: one self-contained HTML page (inline style and script, no
// resource outside the page, readable from the file system) with the run's matrix of hosts
// and questions coloured by status, the counts, the questions that hit their time limit, the
// hosts never reached, the rows of every answered question as a sortable table and the
// events of each host. It reads the run manifest and, through ResultReader, the documents
// of RUN/HOST/Output.tar in place. Every text taken from a document or a JSON file is
// HTML-escaped. Single-threaded.
#pragma once

#include <cstddef>
#include <string>
#include <string_view>

#include "results/RunManifest.h"

namespace tak {

struct RunReportOptions {
  std::size_t MaxRows = 100;  // rows shown per question table; the full count is shown beside
};

// `text` with & < > " ' as character references, so that it is inert in element content and
// in quoted attribute values; bytes that are not well-formed UTF-8 become U+FFFD.
std::string HtmlEscaped(std::string_view text);

// Builds the page of the run in `runDir` described by `manifest`. A host whose Output.tar
// cannot be read is named on the page with the reason, the rest of the page is still built.
// False with `error` only when the page cannot be built at all.
bool BuildRunReport(const std::string& runDir, const RunManifest& manifest, const RunReportOptions& options,
                    std::string& html, std::string& error);

// Reads RUN/manifest.json, builds the page and writes it as `htmlFile` (beside its name
// first, renamed into place). False with `error` naming the file; then no page has appeared.
bool WriteRunReport(const std::string& runDir, const std::string& htmlFile, const RunReportOptions& options,
                    std::string& error);

}  // namespace tak
