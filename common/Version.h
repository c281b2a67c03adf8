#pragma once
#include <QString>

#ifndef PX_VERSION_MAJOR
#define PX_VERSION_MAJOR 3
#define PX_VERSION_MINOR 0
#define PX_VERSION_REVISION 0
#endif

namespace Version {
constexpr int Major = PX_VERSION_MAJOR;
constexpr int Minor = PX_VERSION_MINOR;
constexpr int Revision = PX_VERSION_REVISION;
// "3.0.0"
QString full();
// "Quenmark Parlorix " followed by the full version: the prefix is exactly
// 18 characters, so the version alone starts at the 19th.
QString productTitle();
// The program's version text, the same in all three programs' About and
// version boxes: productTitle() + " (Build " + revision + ")".
QString versionText();
}
