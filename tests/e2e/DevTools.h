/*
 * Starts a browser process, sends it one command at a time and blocks until the answer with the
 * same id has come. No thread reads in the background: the pipe is read in next(), which call()
 * and waitFor() drive, so events are picked up only while one of those two waits. On the way
 * note() keeps each event's name in `events`, where waitFor() looks, and collects errors in
 * `problems`. start() has to succeed before the page methods are used; stop(), which the
 * destructor also runs, closes the pipe and ends the process.
 */
#pragma once
// Headless Chromium driven over its DevTools protocol, for the end-to-end
// tests that need a real browser.
#include <QDeadlineTimer>
#include <QJsonArray>
#include <QJsonDocument>
#include <QJsonObject>
#include <QStringList>

#include <cerrno>
#include <csignal>
#include <fcntl.h>
#include <poll.h>
#include <spawn.h>
#include <sys/wait.h>
#include <unistd.h>

extern char** environ;

namespace e2e {

// Chromium with its DevTools protocol on a pipe: the browser reads commands
// from its fd 3 and writes answers and events to its fd 4, each a JSON text
// ended by a NUL byte. One page target, attached in flat mode.
class DevTools {
public:
    ~DevTools() { stop(); }

    // `chromium` must be a path, since posix_spawn does not search PATH. When a step after the
    // spawn fails, the browser keeps running until stop().
    bool start(const QString& chromium, const QString& profile, const QString& errorLog)
    {
        int toBrowser[2], fromBrowser[2];
        if (::pipe(toBrowser) != 0 || ::pipe(fromBrowser) != 0)
            return false;
        // Above 3 and 4, so that moving them there cannot close one another.
        int high[4];
        for (int i = 0; i < 2; ++i) {
            // The copies close on exec, so the browser inherits just the two ends that dup2 puts
            // on 3 and 4. If it also held the write end of its own command pipe, closing `out`
            // would never look like end of file to it.
            high[i] = ::fcntl(toBrowser[i], F_DUPFD_CLOEXEC, 10);
            high[2 + i] = ::fcntl(fromBrowser[i], F_DUPFD_CLOEXEC, 10);
            ::close(toBrowser[i]);
            ::close(fromBrowser[i]);
        }
        posix_spawn_file_actions_t actions;
        posix_spawn_file_actions_init(&actions);
        posix_spawn_file_actions_adddup2(&actions, high[0], 3);
        posix_spawn_file_actions_adddup2(&actions, high[3], 4);
        posix_spawn_file_actions_addopen(&actions, 1, "/dev/null", O_WRONLY, 0);
        const QByteArray logPath = errorLog.toLocal8Bit();
        posix_spawn_file_actions_addopen(&actions, 2, logPath.constData(), O_WRONLY | O_CREAT | O_TRUNC, 0600);
        QList<QByteArray> args = {chromium.toLocal8Bit(), "--headless", "--no-sandbox", "--disable-gpu", "--no-first-run",
                                  "--disable-extensions", "--disable-background-networking", "--remote-debugging-pipe",
                                  "--user-data-dir=" + profile.toLocal8Bit(), "--window-size=1000,800", "about:blank"};
        std::vector<char*> argv;
        // argv points into the byte arrays of `args`, so the list must stay alive and unchanged
        // until the spawn.
        for (QByteArray& a : args)
            argv.push_back(a.data());
        argv.push_back(nullptr);
        const int rc = ::posix_spawn(&pid, argv[0], &actions, nullptr, argv.data(), environ);
        posix_spawn_file_actions_destroy(&actions);
        ::close(high[0]);
        ::close(high[3]);
        // We keep the write end of the command pipe and the read end of the answer pipe. The
        // browser's two ends are closed here, so that read() reports end of file once the browser
        // is gone. Both are stored before `rc` is checked, so stop() closes them after a failed
        // spawn too.
        out = high[1];
        in = high[2];
        if (rc != 0) {
            pid = -1;
            return false;
        }
        // `session` is still empty, so this command and the next go to the browser itself and not
        // to a page. If creating the target fails, `target` is empty, attaching fails as well, and
        // the one check of `session` catches both.
        const QJsonObject created = call(QStringLiteral("Target.createTarget"), {{QStringLiteral("url"), QStringLiteral("about:blank")}});
        const QString target = created[QLatin1String("result")][QLatin1String("targetId")].toString();
        const QJsonObject attached = call(QStringLiteral("Target.attachToTarget"),
                                          {{QStringLiteral("targetId"), target}, {QStringLiteral("flatten"), true}});
        session = attached[QLatin1String("result")][QLatin1String("sessionId")].toString();
        if (session.isEmpty())
            return false;
        // Events of a domain come only once it is enabled: Page for the load event that waitFor()
        // needs, Runtime and Log for `problems`.
        for (const char* domain : {"Page.enable", "Runtime.enable", "Log.enable"})
            if (!call(QString::fromLatin1(domain)).contains(QLatin1String("result")))
                return false;
        return true;
    }

    void stop()
    {
        // Closing concerns the whole browser, so the command goes without the session id. Its
        // answer is ignored, because the steps below end the process either way.
        if (out >= 0 && pid > 0)
            call(QStringLiteral("Browser.close"), {}, 5000, false);
        if (out >= 0)
            ::close(out);
        if (in >= 0)
            ::close(in);
        out = in = -1;
        if (pid > 0) {
            // The browser ends once its pipe closes; kill it if it lingers.
            QDeadlineTimer wait(5000);
            int status = 0;
            while (::waitpid(pid, &status, WNOHANG) == 0 && !wait.hasExpired())
                ::usleep(50000);
            // If the loop has already reaped the process, this returns -1 and nothing is killed; 0
            // means that it still runs.
            if (::waitpid(pid, &status, WNOHANG) == 0) {
                ::kill(pid, SIGKILL);
                ::waitpid(pid, &status, 0);
            }
            pid = -1;
        }
    }

    // One command; the whole answer ("result" or "error"), empty on timeout.
    QJsonObject call(const QString& method, const QJsonObject& params = {}, int timeoutMs = 20000, bool inPage = true)
    {
        const int id = nextId++;
        QJsonObject message{{QStringLiteral("id"), id}, {QStringLiteral("method"), method}, {QStringLiteral("params"), params}};
        if (inPage && !session.isEmpty())
            message[QStringLiteral("sessionId")] = session;
        // JSON escapes control characters within strings, so the NUL can only be the end of the
        // message.
        const QByteArray bytes = QJsonDocument(message).toJson(QJsonDocument::Compact) + '\0';
        // A pipe may take just part of a long message, so writing goes on from `sent`.
        for (qsizetype sent = 0; sent < bytes.size();) {
            const ssize_t n = ::write(out, bytes.constData() + sent, size_t(bytes.size() - sent));
            if (n < 0 && errno == EINTR)
                continue;
            if (n <= 0)
                return {};
            sent += n;
        }
        QDeadlineTimer deadline(timeoutMs);
        QJsonObject got;
        while (next(got, deadline)) {
            // Ids start at 1 and events carry none, so an event gives -1 and never matches. A late
            // answer to a command that timed out has an older id and is dropped here.
            if (got[QLatin1String("id")].toInt(-1) == id)
                return got;
        }
        return {};
    }

    // Runs a script in the page and gives its value (that of its promise
    // when `await` is set).
    QJsonValue eval(const QString& script, bool await = false)
    {
        // returnByValue makes the browser send the value itself as JSON instead of a handle to it.
        // A timeout gives an undefined value and no entry in `problems`.
        const QJsonObject answer = call(QStringLiteral("Runtime.evaluate"), {{QStringLiteral("expression"), script}, {QStringLiteral("returnByValue"), true}, {QStringLiteral("awaitPromise"), await}});
        const QJsonObject result = answer[QLatin1String("result")].toObject();
        if (result.contains(QLatin1String("exceptionDetails")))
            problems << QStringLiteral("script failed: ") + script;
        return result[QLatin1String("result")][QLatin1String("value")];
    }

    // Runs a script that leads to a new page and waits until it has loaded.
    bool act(const QString& script)
    {
        // Cleared before the script runs, or an earlier page's load event would end the wait at
        // once. The new event may arrive while eval() still waits for its answer; it is then
        // already in `events` when waitFor() looks.
        events.clear();
        eval(script);
        return waitFor(QStringLiteral("Page.loadEventFired"));
    }
    bool go(const QString& url)
    {
        events.clear();
        call(QStringLiteral("Page.navigate"), {{QStringLiteral("url"), url}});
        return waitFor(QStringLiteral("Page.loadEventFired"));
    }

    // Gives the selected file input a file, as the file chooser would.
    bool chooseFile(const QString& selector, const QString& path)
    {
        // Without returnByValue the answer holds an objectId, the handle that the next command
        // needs; no match gives null, which has none. The selector is put between single quotes,
        // so it must not contain one itself.
        const QJsonObject found = call(QStringLiteral("Runtime.evaluate"),
                                       {{QStringLiteral("expression"), QStringLiteral("document.querySelector('%1')").arg(selector)}});
        const QString object = found[QLatin1String("result")][QLatin1String("result")][QLatin1String("objectId")].toString();
        if (object.isEmpty())
            return false;
        const QJsonObject set = call(QStringLiteral("DOM.setFileInputFiles"),
                                     {{QStringLiteral("files"), QJsonArray{path}}, {QStringLiteral("objectId"), object}});
        return set.contains(QLatin1String("result"));
    }

    QByteArray screenshot()
    {
        const QJsonObject shot = call(QStringLiteral("Page.captureScreenshot"), {{QStringLiteral("format"), QStringLiteral("png")}});
        return QByteArray::fromBase64(shot[QLatin1String("result")][QLatin1String("data")].toString().toLatin1());
    }

    // What the page's console and the browser's log reported as errors.
    QStringList problems;

private:
    // Looks at `events` before it reads, so an event noted during an earlier call() counts;
    // callers clear the list first.
    bool waitFor(const QString& method, int timeoutMs = 20000)
    {
        QDeadlineTimer deadline(timeoutMs);
        QJsonObject got;
        while (!events.contains(method)) {
            if (!next(got, deadline))
                return false;
        }
        return true;
    }

    // The next message from the browser; events are noted on the way.
    bool next(QJsonObject& message, const QDeadlineTimer& deadline)
    {
        for (;;) {
            // One read can bring several messages or a piece of one. With {"id":1}, a NUL and
            // {"met in the buffer, `end` is 8: the first 8 bytes are parsed, 9 are removed, and
            // {"met waits for its rest. Messages already buffered are delivered even after the
            // deadline.
            const qsizetype end = buffer.indexOf('\0');
            if (end >= 0) {
                message = QJsonDocument::fromJson(buffer.left(end)).object();
                buffer.remove(0, end + 1);
                if (message.contains(QLatin1String("method")))
                    note(message);
                return true;
            }
            pollfd p{in, POLLIN, 0};
            // An expired deadline gives 0, so poll() just checks once without waiting.
            const int ready = ::poll(&p, 1, int(qMax<qint64>(0, deadline.remainingTime())));
            if (ready < 0 && errno == EINTR)
                continue;
            if (ready <= 0)
                return false;
            char chunk[65536];
            const ssize_t n = ::read(in, chunk, sizeof chunk);
            // 0 is end of file: the browser has closed its end.
            if (n <= 0)
                return false;
            buffer.append(chunk, n);
        }
    }

    void note(const QJsonObject& event)
    {
        const QString method = event[QLatin1String("method")].toString();
        const QJsonObject params = event[QLatin1String("params")].toObject();
        events << method;
        if (method == QLatin1String("Runtime.consoleAPICalled")) {
            const QString type = params[QLatin1String("type")].toString();
            // Other console types, such as plain log output and warnings, are not kept.
            if (type == QLatin1String("error") || type == QLatin1String("assert"))
                problems << QStringLiteral("console %1: %2").arg(type, QString::fromUtf8(QJsonDocument(params[QLatin1String("args")].toArray()).toJson()));
        } else if (method == QLatin1String("Runtime.exceptionThrown")) {
            problems << QStringLiteral("exception: ") + QString::fromUtf8(QJsonDocument(params).toJson(QJsonDocument::Compact));
        } else if (method == QLatin1String("Log.entryAdded")) {
            const QJsonObject entry = params[QLatin1String("entry")].toObject();
            if (entry[QLatin1String("level")].toString() == QLatin1String("error"))
                problems << entry[QLatin1String("text")].toString() + QLatin1Char(' ') + entry[QLatin1String("url")].toString();
        }
    }

    pid_t pid = -1;
    int out = -1;
    int in = -1;
    int nextId = 1;
    // Empty until start() has attached to the page; call() adds it to page commands once it is
    // set.
    QString session;
    QByteArray buffer;
    QStringList events;
};

}   // namespace e2e
