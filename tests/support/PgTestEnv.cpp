/*
 * Turns the cluster's env.sh into environment variables of the test process, once, and remembers
 * how that went. load() finds the folder, passes the file's text through parse(), which takes the
 * shell quoting off each value with unquote(), and exports the pairs; a data source name that is
 * not empty decides success. Outcome and reason lie in one State for the whole process, so
 * skipReason() has nothing to tell before load() has run.
 */
#include "support/PgTestEnv.h"

#include <QFile>
#include <QList>
#include <QPair>
#include <QRegularExpression>

namespace PgTestEnv {

namespace {

struct State {
    bool tried = false;
    bool loaded = false;
    QString reason;
};

State& state()
{
    static State s;
    return s;
}

QString folder()
{
    QString dir = qEnvironmentVariable("PARLORIX_PGTEST_DIR");
#ifdef PARLORIX_PGTEST_DEFAULT_DIR
    // Lets a developer run the test program by hand after "ctest -R pg_cluster_start".
    if (dir.isEmpty())
        dir = QStringLiteral(PARLORIX_PGTEST_DEFAULT_DIR);
#endif
    return dir;
}

// Undoes the shell quoting of one value: 'single' (taken literally), "double"
// (backslash escapes only \ " $ and `) and backslash outside quotes.
QByteArray unquote(const QByteArray& raw)
{
    // Pieces are joined without a gap, as the shell does: 'a'\''b' gives a, then the escaped
    // quote, then b, so a'b.
    QByteArray out;
    int i = 0;
    const int n = raw.size();
    while (i < n) {
        const char c = raw[i];
        if (c == '\'') {
            const int end = raw.indexOf('\'', i + 1);
            // An unclosed quote takes the rest of the text.
            const int stop = end < 0 ? n : end;
            out += raw.mid(i + 1, stop - i - 1);
            i = stop + 1;
        } else if (c == '"') {
            ++i;
            while (i < n && raw[i] != '"') {
                if (raw[i] == '\\' && i + 1 < n && QByteArray("\\\"$`").contains(raw[i + 1]))
                    ++i;
                out += raw[i++];
            }
            ++i;
        } else if (c == '\\' && i + 1 < n) {
            out += raw[i + 1];
            i += 2;
        } else {
            out += c;
            ++i;
        }
    }
    return out;
}

}   // namespace

QList<QPair<QByteArray, QByteArray>> parse(const QByteArray& text)
{
    // The lazy value leaves blanks at the line's end to the last \s*; blanks inside quotes stay,
    // since the closing quote follows them.
    static const QRegularExpression line(QStringLiteral("^\\s*export\\s+([A-Za-z_][A-Za-z0-9_]*)=(.*?)\\s*$"));
    QList<QPair<QByteArray, QByteArray>> vars;
    for (const QByteArray& l : text.split('\n')) {
        const auto m = line.match(QString::fromUtf8(l));
        if (m.hasMatch())
            vars.append({m.captured(1).toUtf8(), unquote(m.captured(2).toUtf8())});
    }
    return vars;
}

bool load()
{
    State& s = state();
    if (s.tried)
        return s.loaded;
    // Set before the first early return, so a failure is remembered too and later calls give false
    // with the same reason.
    s.tried = true;

    const QString dir = folder();
    if (dir.isEmpty()) {
        s.reason = QStringLiteral("PARLORIX_PGTEST_DIR is not set: run the ODBC tests through ctest");
        return false;
    }
    QFile file(dir + QStringLiteral("/env.sh"));
    if (!file.exists()) {
        s.reason = QStringLiteral("PostgreSQL is not installed: ODBC tests are skipped (no %1)")
                       .arg(file.fileName());
        return false;
    }
    if (!file.open(QIODevice::ReadOnly)) {
        s.reason = QStringLiteral("cannot read %1: %2").arg(file.fileName(), file.errorString());
        return false;
    }
    const auto vars = parse(file.readAll());
    bool haveDsn = false;
    for (const auto& [name, value] : vars) {
        // Exported even when the data source turns out to be missing.
        qputenv(name.constData(), value);
        haveDsn = haveDsn || (name == "PARLORIX_TEST_DSN" && !value.isEmpty());
    }
    if (!haveDsn) {
        s.reason = QStringLiteral("%1 names no data source (PARLORIX_TEST_DSN)").arg(file.fileName());
        return false;
    }
    s.loaded = true;
    s.reason.clear();
    return true;
}

QString skipReason()
{
    return state().reason;
}

}   // namespace PgTestEnv
