// Golden files of a run: what each function was given and gave back, one
// file per function (and one for the globals), so that a script's CI can
// record its messages once and compare every later version against them.
#pragma once

#include <map>
#include <string>

#include "contract.h"
#include "session.h"

namespace scriptcheck {

// File name -> contents: "FUNCTION.txt" per function called,
// "globals.txt".
std::map<std::string, std::string> golden_files(const Contract &contract, const Run &run);

// Writes the files into `dir` (made if needed), and removes the golden
// files of the contract's functions that this run did not call; no other
// file of `dir` is touched. False with the error.
bool record_golden(const std::string &dir, const Contract &contract,
                   const std::map<std::string, std::string> &files, std::string *error);

// Compares `files` with those recorded in `dir` (the golden files of the
// contract; other files there are not looked at): a file missing on either
// side is a difference too. False with the error when `dir` cannot be read.
bool replay_golden(const std::string &dir, const Contract &contract,
                   const std::map<std::string, std::string> &files, std::vector<Difference> *out,
                   std::string *error);

// The changed lines between two texts, each removed line with "-", each
// added one with "+", and before them the nearest line starting with
// "call " as context.
std::string line_diff(const std::string &recorded, const std::string &now);

}  // namespace scriptcheck
