/*
 * Resolves the program's home folder from an explicit choice, set by SetPath or SetFromArguments,
 * or else from the environment. The explicit choice is the only shared state and is guarded by a
 * mutex; Path, File and Folder resolve the folder anew and create it on each call.
 */
#include "HomeDir.h"

#include <QDir>
#include <QFileInfo>
#include <QMutex>

namespace {
QMutex g_lock;
QString g_explicit; // from --home or SetPath; empty when the environment decides

QString FromEnvironment()
{
    const QString velraHome = qEnvironmentVariable("VELRA_HOME");
    // A value of only spaces counts as unset, but a set value is returned untrimmed.
    if (!velraHome.trimmed().isEmpty())
        return velraHome;
    const QString xdg = qEnvironmentVariable("XDG_DATA_HOME");
    // The XDG rules ignore a relative data folder.
    if (!xdg.isEmpty() && QDir::isAbsolutePath(xdg))
        return QDir(xdg).filePath(QStringLiteral("velra"));
    return QDir(QDir::homePath()).filePath(QStringLiteral(".local/share/velra"));
}
} // namespace

namespace HomeDir {
QString Path()
{
    QString dir;
    {
        QMutexLocker lock(&g_lock);
        dir = g_explicit;
    }
    // The lock is already released here, so the environment lookup and folder creation run
    // unlocked.
    if (dir.isEmpty())
        dir = FromEnvironment();
    dir = QDir::cleanPath(QFileInfo(dir).absoluteFilePath());
    QDir().mkpath(dir);
    return dir;
}

QStringList SetFromArguments(const QStringList& arguments)
{
    static const QString option = QStringLiteral("--home");
    QStringList rest;
    QString chosen;
    for (qsizetype i = 0; i < arguments.size(); ++i) {
        const QString& arg = arguments[i];
        // Index 0 is the program name and never an option; a trailing "--home" with no value stays
        // in the result.
        if (i > 0 && arg == option && i + 1 < arguments.size()) {
            chosen = arguments[++i];
            continue;
        }
        if (i > 0 && arg.startsWith(option + u'=')) {
            chosen = arg.mid(option.size() + 1);
            continue;
        }
        rest << arg;
    }
    // Later options overwrite chosen, and "--home=" with nothing after it leaves the current
    // choice alone.
    if (!chosen.isEmpty())
        SetPath(chosen);
    return rest;
}

void SetPath(const QString& dir)
{
    const QString absolute = dir.isEmpty() ? QString() : QDir::cleanPath(QFileInfo(dir).absoluteFilePath());
    QMutexLocker lock(&g_lock);
    g_explicit = absolute;
}

QString File(const QString& name)
{
    return QDir(Path()).filePath(name);
}

QString Folder(const QString& name)
{
    const QString dir = QDir(Path()).filePath(name);
    QDir().mkpath(dir);
    return dir;
}
} // namespace HomeDir
