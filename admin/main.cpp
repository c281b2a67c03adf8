/*
 * Picks one of three ways to run: print the help, do a command-line job without a window, or show
 * the settings dialog. Help takes neither lock nor display, the command-line forms take the lock,
 * and the dialog needs both. Jobs and dialog lock the same file, so a job is turned away while the
 * dialog is open. For the dialog, the lock, message boxes, dialog and database steps are set up in
 * turn, and the event loop then runs until the dialog finishes.
 */
#include "CommandLine.h"
#include "DatabaseCommands.h"
#include "ScriptForm.h"
#include "UpsizeDialogs.h"
#include "frmAdmin.h"
#include "common/Paths.h"
#include "platform/process/InstanceLock.h"

#include <QApplication>
#include <QCoreApplication>
#include <cstdio>
#include <sys/stat.h>

namespace {

// Leaves out the program name, and works before an application object exists, which
// app.arguments() does not.
QStringList arguments(int argc, char** argv)
{
    QStringList args;
    for (int i = 1; i < argc; ++i)
        args << QString::fromLocal8Bit(argv[i]);
    return args;
}

int scriptForm(int argc, char** argv)
{
    QCoreApplication app(argc, argv);
    QTextStream out(stdout);
    QTextStream err(stderr);
    InstanceLock instance(Paths::installRoot() + QStringLiteral("/ParlorixAdmin.lock"));
    switch (instance.acquire()) {
    case InstanceLock::Result::Acquired:
        break;
    // Exit code 3 lets a script tell a busy lock from the 1 of a lock file that cannot be opened.
    case InstanceLock::Result::HeldElsewhere:
        err << "admin: another copy of admin is running; nothing was changed.\n";
        return 3;
    case InstanceLock::Result::Failed:
        err << "admin: cannot open " << instance.path() << '\n';
        return 1;
    }
    // Database commands get the list with the program name in front, ScriptForm the list without
    // it.
    if (IsDatabaseCommand(app.arguments()))
        return RunDatabaseCommand(app.arguments());
    return ScriptForm::run(arguments(argc, argv), out, err);
}

// Asked before QApplication is made, since Qt aborts the process when it can reach no display.
// QT_QPA_PLATFORM counts too, because a platform such as offscreen needs none.
bool haveDisplay()
{
    return !qEnvironmentVariableIsEmpty("DISPLAY") || !qEnvironmentVariableIsEmpty("WAYLAND_DISPLAY")
        || !qEnvironmentVariableIsEmpty("QT_QPA_PLATFORM");
}

}   // namespace

int main(int argc, char** argv)
{
    // Databases, backups and the settings file it writes are this user's alone.
    ::umask(077);
    if (CommandLine::parse(arguments(argc, argv)).command == CommandLine::Command::Help) {
        std::fputs(ScriptForm::usageText().toLocal8Bit().constData(), stdout);
        return 0;
    }
    // The empty string fills the program name's place, as IsDatabaseCommand is given
    // app.arguments() in scriptForm.
    if (ScriptForm::wanted(arguments(argc, argv)) || IsDatabaseCommand(QStringList{QString()} + arguments(argc, argv)))
        return scriptForm(argc, argv);
    if (!haveDisplay()) {
        std::fprintf(stderr, "admin: no display; use \"admin --show\" or \"admin --set Name=value ...\"\n");
        return 1;
    }

    QApplication app(argc, argv);
    WidgetMessageBoxes messages;
    // A single-copy program: a second copy ends at once without a message.
    InstanceLock instance(Paths::installRoot() + QStringLiteral("/ParlorixAdmin.lock"));
    const InstanceLock::Result locked = instance.acquire();
    if (locked == InstanceLock::Result::HeldElsewhere)
        return 0;
    frmAdmin dialog(messages);
    messages.setParent(&dialog);
    // The database steps; the program ends with the dialog, not when the
    // dialog is hidden during the upsizing.
    app.setQuitOnLastWindowClosed(false);
    WidgetQuestions questions(&dialog);
    UpsizeActions database(messages, questions, Paths::programFolder(),
                           Paths::installRoot() + QStringLiteral("/ParlorixMutex.lock"));
    dialog.setDatabaseActions(&database);
    if (locked == InstanceLock::Result::Failed) {
        messages.setParent(nullptr);
        messages.show(MessageBoxes::Icon::Critical, QStringLiteral("Error"),
                      AdminStore::loadFailureText(RuntimeError(ErrNo::PathFileAccess,
                                                               QStringLiteral("Path/File access error: ") + instance.path())));
        return 1;
    }
    if (!dialog.load()) {
        return 1;
    }
    dialog.show();
    // With quitting on the last closed window turned off, this connection is what ends exec() when
    // the dialog is done.
    QObject::connect(&dialog, &QDialog::finished, &app, &QCoreApplication::quit);
    return app.exec();
}
