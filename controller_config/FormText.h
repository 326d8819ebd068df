#pragma once
// The engine speaks UTF-8 std::string, the window QString.
#include <QString>
#include <string>

inline QString U(const std::string& s) { return QString::fromStdString(s); }
inline std::string S(const QString& s) { return s.toStdString(); }
