// The XML result documents of the system.
//
// A finished question leaves a header file, a data file and a log file; this module turns
// the data file into a data_out document and the log file into a data_log document (each
// carrying its DTD as internal subset), converts both to UTF-8 and reports the document names
// in the execute results. Documents are written as plain text and streamed, converted to
// UTF-8 on their way to the disk: memory stays bounded by a fixed buffer whatever the size of
// the data file. The data document can also be written while the rows of a question arrive,
// with no data file at all (DataOutStream). Every document is kept
// well-formed XML 1.0: CDATA sections are split around "]]>" and characters that XML 1.0
// cannot carry are left out. Operations return true (1) / false (0) and fill the error record
// passed last, reset at entry. Single-threaded: callers use the module from one thread (a
// streamed data document that outgrows its first chunk is written by a thread of its own,
// which ends before Finish returns).
#pragma once

#include <cstdint>
#include <memory>
#include <string>
#include <string_view>

#include "base/ErrorRecord.h"
#include "base/TStrings.h"
#include "formats/RunRecords.h"

namespace tak {

// ---- Names ----

inline constexpr const char* kDataOutDtdName = "data_out.dtd";
inline constexpr const char* kDataLogDtdName = "data_log.dtd";
inline constexpr const char* kKWServiceDtdName = "kw_service.dtd";
inline constexpr const char* kDataOutRoot = "output";
inline constexpr const char* kDataLogRoot = "log";
inline constexpr const char* kKWServiceRoot = "user_service";

// Separators of header values: between list entries, and between name and value (level 1);
// levels 2 to 4 of a nested format description.
inline constexpr char kXmlListSep = '\x02';
inline constexpr char kXmlNameValueSep = '\x03';
inline constexpr char kXmlFormatSeps[4] = {'\x03', '\x0B', '\x0C', '\x0E'};
// The most columns a data header may number; a header numbering more fails the conversion.
inline constexpr long kMaxDataColumns = 32767;
// Data file: end of a record and separator of its fields.
inline constexpr char kDataRecordEnd = '\x01';
inline constexpr char kDataFieldSep = '\x02';

// ---- Settings of the writer ----

// What the documents depend on beyond their sources. The caller reads it from the directory
// layout and the process settings (GetXmlOutputSettings of the manager library), so that this
// layer knows neither.
struct XmlOutputSettings {
  std::string DtdDir;           // the store of B-scrambled DTD files (TOP/Dtd)
  bool ConvertToUtf8 = true;    // false when DISABLE_UTF8_CONVERSION is set
  bool KeepAsciiFiles = false;  // true when KEEP_ASCII_FILES is set: the sources are kept
};

// ---- Document pieces ----
//
// The text appenders never fail. Bytes that XML 1.0 does not allow (0x00-0x08, 0x0B, 0x0C,
// 0x0E-0x1F) are left out of every text they write; other bytes pass unchanged, so the
// document keeps the encoding of its source data.

// "<![CDATA[" text "]]>"; every "]]>" inside the text is split into two sections
// ("]]" "]]><![CDATA[" ">"), so a parser reads exactly the text.
void AppendXMLCData(std::string& out, std::string_view text);
// Text for an attribute value in double quotes: "&", "<" and '"' as character references.
void AppendXMLAttrValue(std::string& out, std::string_view text);
// Text for plain element content: "&", "<" and ">" as character references.
void AppendXMLText(std::string& out, std::string_view text);

// Out := the common head of a document: the XML declaration (version 1.0, no encoding), then
// "<!DOCTYPE root [", every line of the B-scrambled DTD file dtdName in dtdDir as it is, and
// "]>", each line ended by "\n". A DTD that cannot be loaded fails with the loader's error and
// leaves Out empty.
bool BuildXMLDocumentHead(std::string_view dtdDir, std::string_view root, std::string_view dtdName,
                          std::string& out, OSError& err);

// ---- Result documents of the component server ----

// Writes the data_out document: a new unique "*_out.xml" file in OutputDir (its name into
// OutXmlFile), made from HdrFile (optional) and OutFile (optional; read as a stream). Sets
// ConvCodePage to the code page the data is in. The text is written beside the name and put
// under it only when complete; a failure removes it and leaves OutXmlFile empty. Fails on the
// first failed write, when the data file exists but cannot be read, with OS error 12 "max nr of header sepa's exceeded" when a
// column format description nests deeper than four levels, and with EINVAL (the header file as
// info) when the header numbers a column beyond kMaxDataColumns.
bool ConvertOutFileToXMLFile(const XmlOutputSettings& settings, const InterfaceInfo& iface,
                             const ComponentExecuteInfo& exec, ExecuteResults& results, OSError& err);
// Writes the data_log document: a new unique "*_log.xml" file in OutputDir (its name into
// LogXmlFile) holding LogFile (optional; streamed, carriage returns removed) in one CDATA
// section. Failures as for ConvertOutFileToXMLFile (the document removed, LogXmlFile empty).
bool ConvertLogFileToXMLFile(const XmlOutputSettings& settings, const InterfaceInfo& iface,
                             const ComponentExecuteInfo& exec, ExecuteResults& results, OSError& err);
// The data_out document written while its records are produced, instead of from a data file:
// the same bytes that ConvertOutFileToXMLFile and the conversion of
// ConvertTAKOutputIntoXMLOutput give for a header file of the same lines and a data file of
// the same text. The document is converted to UTF-8 as it is written (unless the settings
// turn it off), appears under its name only when finished, and is removed, its name left
// empty, when it fails or is dropped unfinished.
class DataOutStream {
 public:
  DataOutStream();
  ~DataOutStream();
  DataOutStream(const DataOutStream&) = delete;
  DataOutStream& operator=(const DataOutStream&) = delete;

  // Creates the document (its name into OutXmlFile, the code page into ConvCodePage) and
  // writes everything before the records, from the lines of the data header. A failure is
  // kept and reported by Finish; Feed then writes nothing.
  bool Begin(const XmlOutputSettings& settings, const InterfaceInfo& iface, const ComponentExecuteInfo& exec,
             const TStrings& header, ExecuteResults& results);
  bool Begun() const;
  // Appends records given in the form of a data file (fields separated by kDataFieldSep,
  // records ended by kDataRecordEnd); a piece may end anywhere.
  void Feed(std::string_view data);
  // True once nothing more can be written (the failure is reported by Finish).
  bool Failed() const;
  // Ends the records and the document and puts it under its name. Failures: the first failed
  // write or conversion, the error of Begin.
  bool Finish(OSError& err);
  // The whole document from the header file (optional) and data file (optional) of Exec, as
  // ConvertOutFileToXMLFile writes it, converted as it is written when Convert is set.
  bool WriteFromFiles(const XmlOutputSettings& settings, const InterfaceInfo& iface,
                      const ComponentExecuteInfo& exec, bool convert, ExecuteResults& results, OSError& err);
  // After a failure: whether it was the conversion to UTF-8, and the name the removed
  // document had.
  bool ConversionFailed() const;
  const std::string& FailedDocument() const;

 private:
  struct Impl;
  std::unique_ptr<Impl> impl_;
};

// Both documents and their conversion to UTF-8 (unless the settings turn it off); removes the
// header, data and log files unless the settings keep them. With Streamed the data document
// is the one streamed (begun here with an empty header when the run never began it) and only
// finished here. Failures: TAV error 91 (a document could not be written; info names the
// source file, or for streamed rows the document) or 111 (a document could not be converted;
// info names the document), the OS error copied in. A document that could not be written or
// converted is removed and its name left empty, so the results never name a broken document.
// The log document is written even when the data document failed. The header, data and log
// files are removed at the end whatever the outcome, unless the settings keep them.
bool ConvertTAKOutputIntoXMLOutput(const XmlOutputSettings& settings, const InterfaceInfo& iface,
                                   const ComponentExecuteInfo& exec, ExecuteResults& results, TAVError& err,
                                   DataOutStream* streamed = nullptr);

// ---- Tests ----

// With false, documents are written the way they are on file systems without unnamed files:
// the name reserved by an empty file and the text in a partial file beside it. True restores
// the choice by the system.
void SetUnnamedDocumentFiles(bool usable);

}  // namespace tak
