#pragma once
#include <QIcon>

// The programs' icon: a white bold "P" on black, drawn rather than shipped,
// for the tray, the server window and the properties dialog. Needs a
// QGuiApplication.
QIcon ProgramIcon();
