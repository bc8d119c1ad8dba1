/*
 * Runs a velra-server executable as a child process for tests. Start writes an ini file into a
 * temporary folder, with a [Server] section, any extra lines and one [DBnnn] section per account
 * set. It then launches the program with --config and reads stdout until the "listening on
 * host:port" line, which supplies the real port. Stop sends SIGTERM, Kill sends SIGKILL, and the
 * destructor tries Stop and then Kill. Output keeps stderr across calls and restarts.
 */
#include "ServerProcess.h"

#include <QElapsedTimer>
#include <QFile>
#include <QRegularExpression>

#include <gtest/gtest.h>
#include <signal.h>

TServerProcess::TServerProcess(QString program, QList<TAccountSet> sets, QString password, QString serverGuid)
    : m_program(std::move(program))
    , m_sets(std::move(sets))
    , m_password(std::move(password))
    , m_guid(std::move(serverGuid))
{ }

TServerProcess::~TServerProcess()
{
    // Stop is given 10 s. If it returns false because the server is still running, SIGKILL
    // follows; if it already exited with a bad code, Kill returns at once.
    if (Running() && !Stop(10000))
        Kill();
}

QString TServerProcess::Start(int port)
{
    // The configuration lives in the temporary folder, so Start cannot go on without it.
    if (!m_dir.isValid())
        return QStringLiteral("no temporary folder");
    const QString file = m_dir.filePath(QStringLiteral("velra-server.ini"));
    // Port 0 is written as given; the port in use is read back from the server's output.
    QStringList lines{QStringLiteral("[Server]"),
        QStringLiteral("Address=127.0.0.1"),
        QStringLiteral("Port=%1").arg(port),
        QStringLiteral("Password=%1").arg(m_password),
        QStringLiteral("ServerGuid=%1").arg(m_guid)};
    // The extra lines come before any [DBnnn] header, so they belong to [Server].
    lines += m_extra;
    // The section number is zero-padded to three digits: Id 1 gives [DB001], Id 12 gives [DB012].
    for (const TAccountSet& s : m_sets)
        lines << QStringLiteral("[DB%1]").arg(s.Id, 3, 10, QLatin1Char('0')) << QStringLiteral("Name=") + s.Name
              << QStringLiteral("ConnStr=") + s.ConnStr;
    QFile f(file);
    if (!f.open(QIODevice::WriteOnly | QIODevice::Truncate))
        return QStringLiteral("cannot write %1").arg(file);
    f.write(lines.join(u'\n').toUtf8() + '\n');
    f.close();

    // Each Start makes a fresh QProcess and rewrites the file, which is how tests restart the
    // server on the same port after Kill.
    m_process = std::make_unique<QProcess>();
    m_process->setProgram(m_program);
    m_process->setArguments({QStringLiteral("--config"), file});
    m_process->start();
    if (!m_process->waitForStarted(10000))
        return QStringLiteral("cannot start %1: %2").arg(m_program, m_process->errorString());
    QByteArray out;
    QElapsedTimer timer;
    timer.start();
    static const QRegularExpression listening(QStringLiteral("listening on [^\\s]+:(\\d+)"));
    // Output is accumulated across reads, so a line split over two reads still matches. The loop
    // ends early once the process has exited.
    while (timer.elapsed() < 15000) {
        m_process->waitForReadyRead(100);
        out += m_process->readAllStandardOutput();
        const auto m = listening.match(QString::fromUtf8(out));
        if (m.hasMatch()) {
            m_port = m.captured(1).toInt();
            return {};
        }
        if (m_process->state() == QProcess::NotRunning)
            break;
    }
    // Reached on a 15 s timeout or an early exit; the message carries the stderr gathered so far.
    return QStringLiteral("the server did not start: %1").arg(Output());
}

bool TServerProcess::Running() const
{
    return m_process && m_process->state() != QProcess::NotRunning;
}

bool TServerProcess::Stop(int timeoutMs)
{
    // Already ended: true only for a normal exit with code 0, and false when Start never ran.
    if (!Running())
        return m_process && m_process->exitStatus() == QProcess::NormalExit && m_process->exitCode() == 0;
    ::kill(pid_t(m_process->processId()), SIGTERM);
    if (!m_process->waitForFinished(timeoutMs))
        return false;
    return m_process->exitStatus() == QProcess::NormalExit && m_process->exitCode() == 0;
}

void TServerProcess::Kill()
{
    if (!Running())
        return;
    ::kill(pid_t(m_process->processId()), SIGKILL);
    // The wait reaps the child, so Running turns false and Start may be called again.
    m_process->waitForFinished(10000);
}

QString TServerProcess::Output()
{
    // readAllStandardError drains Qt's buffer, so each chunk is appended to m_errors to keep all
    // of it.
    if (m_process)
        m_errors += QString::fromUtf8(m_process->readAllStandardError());
    return m_errors;
}

QString TestServerHostPath()
{
    return QStringLiteral(VELRA_TEST_SERVERHOST);
}

QString VelraServerPath()
{
    return QStringLiteral(VELRA_SERVER_PROGRAM);
}

bool SocketInstantiation()
{
    // current_test_info is null outside a running test, which gives false. A parameterized suite
    // name looks like "Socket/VelraServerTest".
    const auto* info = ::testing::UnitTest::GetInstance()->current_test_info();
    return info && QString::fromUtf8(info->test_suite_name()).startsWith(QLatin1String("Socket/"));
}
