#pragma once
// What a working folder holds against its state file: the walk, the change test, the
// folder lock, and the small file operations the commands share (writing files taken
// from a tree, removing files, the path rule).

#include "workdir/lock.hpp"
#include "workdir/paths.hpp"
#include "workdir/walk.hpp"
#include "workdir/writes.hpp"
