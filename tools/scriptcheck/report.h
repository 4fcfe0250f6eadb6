// A run as people read it (a table, one row per global and per function,
// then the findings) and as CI reads it (JSON with every call).
#pragma once

#include <string>

#include "contract.h"
#include "session.h"

namespace scriptcheck {

// The exit status a run gives: 0 clean, 1 when it has an error finding.
int exit_status(const Run &run);

std::string table_report(const Contract &contract, const Run &run);
std::string json_report(const Contract &contract, const Run &run);

// A value as the agent reads it, in one line: 2, "text", true.
std::string shown(const Value &v, Read read);
// Bytes as one printable line: quoted, with \n, \", \\ and \xNN escapes.
std::string quoted(const std::string &bytes);

}  // namespace scriptcheck
