// The text forms of the error record: the log lines of a record, the TAV error message (the
// payload of every GEN_NACK) with its parser, the legacy Vimra NACK buffer, and the record of
// a failed CommLib call.
//
// The record itself, its setters and the copy family are in base/ErrorRecord.h, which this
// header includes, so the manager library and everything above it keep one include. None of
// these operations fails. Single-threaded: the line builders share buffers.
#pragma once

#include <cstdio>
#include <string>
#include <string_view>

#include "base/ErrorRecord.h"

namespace tak {

// OS part = CommLib result code, "CommLib" and the code's text.
void SetCommLibError(int code, TAVError& rec);

// ---- Log lines ----
void WriteTAVError(FILE* stream, const TAVError& rec);
void AppendTAVError(const char* path, const TAVError& rec);
void WriteOSError(FILE* stream, const OSError& rec);
void AppendOSError(const char* path, const OSError& rec);

// ---- TAV error message (14 fields) ----
// Builds the message into `out`: fields cut to 256 bytes, joined by `separator`, the whole
// cut to 1024 bytes.
void ConvertTAVErrorIntoTAVErrorMess(char separator, const TAVError& rec, std::string& out);
// Parses a message split at 0x01 into `rec` (initialised first); missing fields keep their
// initial values, surplus fields are ignored.
void ConvertTAVErrorMessIntoTAVError(std::string_view mess, TAVError& rec);

// ---- Vimra NACK buffer ----
void BuildVimraIntErrLine(const char* cls, int number, const char* mess, std::string& out);
void BuildVimraIntErrLineStr(const char* cls, const char* code, const char* mess, std::string& out);
// The buffer: 0xED, level character, line count, lines each ending in NUL. Returns its length.
std::size_t ConvertTAVErrorToVimraNackMess(const TAVError& rec, std::string& out);
void WriteVimraNackMess(FILE* stream, const char* buf, std::size_t len);

}  // namespace tak
