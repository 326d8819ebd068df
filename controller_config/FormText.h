#pragma once
// The engine speaks UTF-8 std::string, the window QString.
#include "ServerTexts.h"

#include <QString>
#include <string>

inline QString U(const std::string& s) { return QString::fromStdString(s); }
inline std::string S(const QString& s) { return s.toStdString(); }

// A text that may have come from the server (a grid cell the import filled,
// the error of a server call) as a log line or a box shows it: its head and
// its full size when it is long, control characters as '?'.
inline QString Shown(const std::string& s) { return U(kv::soapclient::ShownServerText(s)); }
inline QString Shown(const QString& s) { return Shown(S(s)); }
