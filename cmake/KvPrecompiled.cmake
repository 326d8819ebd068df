# Precompiled headers. Each set is compiled once, by one owner target, and
# reused by every target whose compile flags agree with the owner's (the
# compiler refuses a precompiled header made with other flags and says so,
# -Winvalid-pch):
#   kv_test_core            gtest and the standard library, for the Qt-free tests
#   kv_test_qt_pch          the same and the Qt headers, for the window tests
#                           (not in a build of a unit per target)
#   platform_widgets        the standard library and the Qt headers, for the window libraries
set(KV_PCH_STD <algorithm> <atomic> <chrono> <cstdint> <functional> <map> <memory> <mutex>
    <optional> <set> <stdexcept> <string> <string_view> <thread> <vector>)
set(KV_PCH_QT <QApplication> <QWidget> <QString> <QStringList> <QTimer> <QLineEdit> <QPushButton>
    <QLabel> <QCheckBox> <QAbstractButton> <QVBoxLayout> <QHBoxLayout> <QAccessible> <QScreen>
    <QFile> <QPointer> <QColor>)
set(KV_PCH_QT_TEST <gtest/gtest.h> <QTest>)

# Reuses the precompiled headers of `owner` in `target`, with the owner's
# KV_PCH_FLAGS (flags that make the two agree) if it has any; nothing when the
# build has no such owner.
function(kv_reuse_pch target owner)
  if(NOT TARGET ${owner})
    return()
  endif()
  target_precompile_headers(${target} REUSE_FROM ${owner})
  get_target_property(flags ${owner} KV_PCH_FLAGS)
  if(flags)
    target_compile_options(${target} PRIVATE ${flags})
  endif()
endfunction()
