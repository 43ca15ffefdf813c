#pragma once

#include "runners.h"

#include <QStringList>

#include <optional>

// The command table: each command's name, arguments, help text, the options it takes and its
// runner; and the reading of a command line against it.

// Reads words (the program's arguments, its name first). When there is a command to run, sets
// its runner and invocation and returns nothing; otherwise prints the help or the version asked
// for and returns the result, or returns the usage error.
std::optional<Result> parseCommandLine(
    const QStringList &words, Runner *runner, Invocation *invocation);
