#pragma once
#include <QString>

// What the server knows of the machine and the software around it.

// True when the server software text names a web server that accepts the
// answer "204 No Response".
bool ServerAnswersNoContent(const QString& serverSoftware);
// Never: the server always runs as an installed program.
bool InDevelopmentEnvironment();
// Alerts have no sound device here: they are noted in the event log.
void PlayAlertSound(const QString& waveFile);
void BeepAlert();
// "<vendor> <model> <MHz>MHz (<n> Processor)" and the system's name.
QString GetProcessorText();
QString GetOsText();
