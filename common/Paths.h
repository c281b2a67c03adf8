#pragma once
#include <QString>

// Folders of an installation: the program folder (bin/) holds the programs
// and its "work" folder; its parent, the installation root, holds HTML/,
// images/, upload/, logs/, in/, the message folder and "parlorix.ini".
namespace Paths {
// Folder of the running program, without a trailing slash. Tests may
// override it (and so every folder below).
QString programFolder();
void setProgramFolder(const QString& folder);
QString installRoot();   // programFolder() + "/.."
QString logsFolder();    // installRoot() + "/logs"
QString workFolder();    // programFolder() + "/work"
// The settings file: $PARLORIX_INI when set, else installRoot()/parlorix.ini.
QString settingsFile();

// Turns a Windows-style path into ours: every "\" becomes "/" and a
// trailing NUL is dropped. Letter case is kept.
QString fromWindows(const QString& path);

// The text with every absolute path of the machine ("/srv/px/bin/work/x.tmp")
// cut to its last part ("x.tmp"), for texts a page shows: a visitor never
// learns where the server keeps its files. Paths inside URLs ("http://h/a/b")
// and board paths ("/~alias/...") are left alone.
QString withoutMachinePaths(const QString& text);
}
