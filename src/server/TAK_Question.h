// Running one question (TAV_EXEC) on the open Informix connection.
//
// A question is either an SQL statement, read from the question's scrambled program file and
// run through the query layer with every row written to the data file, or an operating-system
// program or script run with its output captured. Either way its result files become the
// data_out and data_log documents, and the run is recorded in the execute results that
// TAV_RESULTS reports. Single-threaded.
#pragma once

#include "manager/TAV_Errors.h"
#include "server/TAK_ExecEnv.h"

namespace tak {

// Runs the question; a failure is returned as the TAV error of the command, and the execute
// results report it (Status 1) either way.
bool ExecuteInformixQuestion(const QuestionInfo& question, ExecuteResults& results, TAVError& err);

// Asks the question running now to stop as soon as it can: the fetch loop stops, a running
// SQL statement ends with -213 and a running OS question's process group gets SIGTERM; a
// question started later stops the same way. Async-signal-safe: it only sets flags and
// sends a signal.
void InterruptInformixQuestion();
// True once an interrupt was asked for; the command loop clears it by ending the process.
bool IsInformixQuestionInterrupted();

}  // namespace tak
