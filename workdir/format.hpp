#pragma once
// The working folder's own texts and records: the state file `.zerva/state.json` (its
// records, byte layout and reader), the folder's error types, the command reports and the
// time text shown to people.

#include "workdir/errors.hpp"
#include "workdir/report.hpp"
#include "workdir/state_file.hpp"
