#pragma once
// The shell's diagnostic lines: Qt's debug stream, with file, line and function
// (main sends them to standard output beside the core's lines).

#include <QDebug>

#define SHELL_LOG qInfo().noquote()
